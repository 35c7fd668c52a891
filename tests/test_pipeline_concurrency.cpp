// Several threads synthesising at once on one loaded full-size model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "full_model.h"
#include "kelm.h"
#include "reference_audio.h"
#include "synthesis_lengths.h"

using kelm_test::codes_for_samples;
using kelm_test::FullModelTest;

namespace {

// Sends one sentence through kelm_tts on five threads that are released together, four with a
// valid reference and one with a missing file. Each thread fills its own Result, and only after
// all have joined are sample counts and error texts checked, along with the main thread's own
// error text.
const char* const TEXT = "a short test sentence";

std::string last_error() {
  const char* e = kelm_get_last_error();
  return e ? e : "";
}

struct Call {
  std::string ref;
  float speed;
  // 602 / 50.2 is 11.99, which truncates to 11.
  int budget;  // trunc(602 / speed)
};

struct Result {
  bool ok = false;
  int samples = -1;
  std::string error;  // the thread's last-error text after its call
};

// Runs every call on a thread of its own; all start together.
std::vector<Result> run_at_once(const std::vector<Call>& calls) {
  // Sized before the threads start, so each writes only its own element and needs no lock.
  std::vector<Result> results(calls.size());
  std::promise<void> go;
  const std::shared_future<void> started = go.get_future().share();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&, i] {
      started.wait();
      int n = -1;
      float* out = kelm_tts(TEXT, calls[i].ref.c_str(), "en", &n, calls[i].speed);
      // The error text must be read on this thread, since another thread would see its own.
      results[i] = {out != nullptr, n, last_error()};
      // The failing call passes null here, which free accepts.
      free(out);
    });
  }
  go.set_value();
  for (std::thread& t : threads) t.join();
  return results;
}

}  // namespace

class PipelineConcurrency : public FullModelTest {};

TEST_F(PipelineConcurrency, FourThreadsSucceedAndFailuresStayOnTheirThread) {
  const std::string ref = kelm_test::write_reference("ref3s.wav", 3.0);
  const std::string missing = kelm_test::temp_path("missing.wav");
  // Different budgets, so that a result handed to the wrong thread would show.
  const std::vector<Call> calls = {
      {ref, 60.2f, 10}, {ref, 50.2f, 11}, {ref, 40.2f, 14}, {ref, 30.2f, 19},
      {missing, 60.2f, 10},
  };
  // Taken before the run, because an earlier call may have left a text here; the test asks only
  // that it stays unchanged.
  const std::string main_thread_error = last_error();

  testing::internal::CaptureStderr();
  const std::vector<Result> results = run_at_once(calls);
  const std::string log = testing::internal::GetCapturedStderr();

  // Stops before the last call, the one meant to fail.
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    ASSERT_TRUE(results[i].ok) << log;
    EXPECT_NE(codes_for_samples(results[i].samples, calls[i].budget), -1)
        << results[i].samples << " samples is no length for 3.." << calls[i].budget << " codes";
    EXPECT_EQ(results[i].error, "") << "a thread that never failed sees no error";
  }
  const Result& failed = results.back();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.samples, 0);
  EXPECT_EQ(failed.error, "Failed to read: " + missing);
  EXPECT_EQ(last_error(), main_thread_error);
}
