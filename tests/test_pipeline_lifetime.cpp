// Load / synthesise / unload cycles of the full-size model in one process.
#include <gtest/gtest.h>
#include <malloc.h>
#include <torch/torch.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "full_model.h"
#include "kelm.h"
#include "reference_audio.h"
#include "test_support.h"

namespace {

constexpr uint64_t SEED = 17;
constexpr float FAST = 60.2f;  // at most 10 codes
constexpr int64_t MIB = 1 << 20;
// Resident growth allowed from the end of the first cycle to the end of the
// last (measured: under 1 MiB). Leaking the model would add its 1.87 GB once
// per cycle; leaking one synthesis's key/value cache (30 layers x 2 x ~60
// positions x 1024 floats, about 15 MB) or a single 1024 x 1024 weight (4 MB)
// per cycle would add 28 MB or more in 7 cycles.
constexpr int64_t MAX_GROWTH = 16 * MIB;

// Eight cycles; the short run, where the sanitizers check for leaks instead of
// resident memory, needs only a few reloads.
int cycles() { return kelm_test::short_run() ? 3 : 8; }

// AddressSanitizer holds freed blocks in quarantine, so resident memory shows
// nothing there; its LeakSanitizer checks for leaks at exit instead.
#if defined(__SANITIZE_ADDRESS__)
#define KELM_RESIDENT_MEMORY_SHOWS_LEAKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELM_RESIDENT_MEMORY_SHOWS_LEAKS 0
#endif
#endif
#ifndef KELM_RESIDENT_MEMORY_SHOWS_LEAKS
#define KELM_RESIDENT_MEMORY_SHOWS_LEAKS 1
#endif

// Resident memory once free heap pages are handed back to the system: glibc
// keeps freed blocks for reuse (after the second load, the whole freed model),
// which would hide what is still in use.
int64_t resident_bytes() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  int64_t size_pages = 0, resident_pages = 0;
  statm >> size_pages >> resident_pages;
  return resident_pages * sysconf(_SC_PAGESIZE);
}

struct Cycle {
  std::vector<float> samples;
  std::string log;
  bool ok = false;
};

Cycle load_speak_unload(const std::string& ref) {
  Cycle c;
  testing::internal::CaptureStderr();
  if (kelm_load(kelm_test::full_model_path(), kelm_test::full_vocab_path()) == 0) {
    torch::manual_seed(SEED);
    int n = 0;
    float* out = kelm_tts("a short test sentence", ref.c_str(), "en", &n, FAST);
    if (out) c.samples.assign(out, out + n);
    c.ok = out != nullptr;
    free(out);
  }
  kelm_unload();
  c.log = testing::internal::GetCapturedStderr();
  return c;
}

}  // namespace

TEST(PipelineLifetime, CyclesNeitherLeakNorChangeTheResult) {
  if (!kelm_test::full_model_path() || !kelm_test::full_vocab_path()) {
    GTEST_SKIP() << "KELM_TEST_MODEL / KELM_TEST_VOCAB not set (scripts/test.sh sets them)";
  }
  const std::string ref = kelm_test::write_reference("ref3s.wav", 3.0);
  const Cycle first = load_speak_unload(ref);
  ASSERT_TRUE(first.ok) << first.log;
  const int64_t resident_after_first = resident_bytes();

  for (int cycle = 2; cycle <= cycles(); ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const Cycle c = load_speak_unload(ref);
    ASSERT_TRUE(c.ok) << c.log;
    EXPECT_TRUE(c.samples == first.samples) << "the result differs from the first cycle's";
    std::fprintf(stderr, "[test] cycle %d: resident %+.1f MiB since the first\n", cycle,
                 static_cast<double>(resident_bytes() - resident_after_first) / MIB);
  }
  if (KELM_RESIDENT_MEMORY_SHOWS_LEAKS) {
    EXPECT_LT(resident_bytes() - resident_after_first, MAX_GROWTH);
  }
}
