// Voice files: exact round trips, a clear refusal for every kind of bad file,
// and writes that never leave a partial or temporary file behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kelm_fixtures.h"
#include "manifest_loader/archive_writer.h"
#include "test_support.h"
#include "voice/voice_file.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Allocations made while one is alive are not reported as leaks.
using LeakCheckPause = __lsan::ScopedDisabler;
#else
// Empty, so the test that declares a pause compiles unchanged in builds without the sanitizer.
struct LeakCheckPause {};
#endif

namespace {

using kelm_test::temp_path;

// Both have the required form of 16 lowercase hex digits, so a refusal between them can come just
// from their difference.
constexpr const char* kFingerprint = "0123456789abcdef";
constexpr const char* kOtherFingerprint = "fedcba9876543210";

// A voice that the writer accepts. The tensors are random, so two calls give different voices and
// a test can tell an old file from a new one.
VoiceFileContents sample_voice() {
  VoiceFileContents voice;
  voice.conditioning = at::randn({1, 1024, 32});
  voice.speaker = at::randn({1, 512, 1});
  // Values whose bits a text or rounding step would change.
  voice.conditioning[0][0][0] = -0.0f;
  voice.conditioning[0][0][1] = FLT_MIN / 8;  // subnormal
  voice.conditioning[0][0][2] = FLT_MAX;
  // Has no exact binary or decimal form, so writing it with too few digits would show up as a
  // different value.
  voice.reference_seconds = 1.0 / 3.0;
  voice.reference_rate = 22050;
  voice.model_fingerprint = kFingerprint;
  return voice;
}

// Compares float32 data through an int32 view of the same bytes. Comparing as floats would take
// -0.0f and 0.0f as equal and so miss a lost sign.
bool same_bits(const at::Tensor& a, const at::Tensor& b) {
  return a.sizes() == b.sizes() && a.scalar_type() == b.scalar_type() &&
         at::equal(a.contiguous().view(at::kInt), b.contiguous().view(at::kInt));
}

// The what() of the VoiceFileError `body` throws; a failure when it throws none.
std::string failure_text(const std::function<void()>& body) {
  // An exception of another type is not caught here and fails the test by itself. ADD_FAILURE is
  // not fatal, so it can be used in a function that returns a string.
  try {
    body();
  } catch (const VoiceFileError& error) {
    return error.what();
  }
  ADD_FAILURE() << "no VoiceFileError";
  return "";
}

std::string read_failure(const std::string& path, const std::string& expected_fingerprint = "") {
  return failure_text([&] { voice_file_read(path, expected_fingerprint); });
}

std::string write_failure(const std::string& path, const VoiceFileContents& voice) {
  return failure_text([&] { voice_file_write(path, voice); });
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Names in the folder holding ".tmp-", the mark of the writer's temporary files.
std::vector<std::string> temporary_files(const std::string& folder) {
  // Returning names instead of a count lets a failed comparison show which files were left.
  std::vector<std::string> found;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string(entry->d_name).find(".tmp-") != std::string::npos)
      found.push_back(entry->d_name);
  }
  ::closedir(dir);
  return found;
}

// ---------------------------------------------------------------- hand-made files

std::string metadata(const std::string& version, const std::string& seconds,
                     const std::string& rate, const std::string& fingerprint) {
  // Version, duration and rate are pasted in without quotes, so a case can pass nan, 1e999 or a
  // quoted "2.5". The fingerprint gets its quotes here.
  return R"({"format": "kelm-voice", "version": )" + version + R"(, "reference_seconds": )" +
         seconds + R"(, "reference_rate": )" + rate + R"(, "model_fingerprint": ")" + fingerprint +
         "\"}";
}

const std::string kGoodMetadata = metadata("1", "2.5", "22050", kFingerprint);

// A voice file written piece by piece: the given tensors, raw manifest
// entries (name -> entry object over record "raw") and metadata text.
struct HandMadeVoice {
  // The defaults make a file with valid contents. The helpers below change one thing at a time, so
  // that the reason the reader gives belongs to that change.
  std::map<std::string, at::Tensor> tensors = {{"conditioning", at::zeros({1, 1024, 32})},
                                               {"speaker", at::zeros({1, 512, 1})}};
  std::map<std::string, std::string> raw_entries;
  // Bytes of the record data/raw, which raw entries refer to with the storage key "raw".
  std::string raw_record;
  // An empty text means that no voice.json record is written at all.
  std::string metadata = kGoodMetadata;
  bool with_manifest = true;

  // Goes through ArchiveWriter directly, because voice_file_write refuses the kind of contents
  // these files need.
  std::string write(const std::string& name) const {
    const std::string path = temp_path(name);
    ArchiveWriter writer(path);
    for (const auto& [entry, tensor] : tensors) writer.add(entry, tensor);
    for (const auto& [entry, json] : raw_entries) writer.add_raw_entry(entry, json);
    if (!raw_entries.empty()) writer.add_raw_record("data/raw", raw_record);
    if (!metadata.empty()) writer.add_raw_record("voice.json", this->metadata);
    // Has to happen before finish(), which completes the archive.
    if (!with_manifest) writer.set_manifest_record("");
    writer.finish();
    return path;
  }
};

HandMadeVoice with_metadata(const std::string& text) {
  HandMadeVoice voice;
  voice.metadata = text;
  return voice;
}

// Replaces the tensor when the name is one of the two defaults and adds a third one otherwise, as
// "style" does.
HandMadeVoice with_tensor(const std::string& name, const at::Tensor& tensor) {
  HandMadeVoice voice;
  voice.tensors[name] = tensor;
  return voice;
}

HandMadeVoice without_tensor(const std::string& name) {
  HandMadeVoice voice;
  voice.tensors.erase(name);
  return voice;
}

HandMadeVoice without_manifest() {
  HandMadeVoice voice;
  voice.with_manifest = false;
  return voice;
}

// The value goes into the last of the 512 elements, so a check that looked at just the beginning
// would miss it.
at::Tensor speaker_with(float value) {
  at::Tensor speaker = at::zeros({1, 512, 1});
  speaker[0][511][0] = value;
  return speaker;
}

// ---------------------------------------------------------------- tests

TEST(VoiceFile, RoundTripIsBitExact) {
  const VoiceFileContents voice = sample_voice();
  const std::string path = temp_path("round_trip.voice");
  voice_file_write(path, voice);
  // Reads once with the voice's own fingerprint and once without one; both must give the same
  // contents.
  for (const std::string& expected : {std::string(kFingerprint), std::string()}) {
    const VoiceFileContents read = voice_file_read(path, expected);
    EXPECT_TRUE(same_bits(read.conditioning, voice.conditioning));
    EXPECT_TRUE(same_bits(read.speaker, voice.speaker));
    // Exact equality on a double is intended: the duration must come back unchanged, not just
    // close.
    EXPECT_EQ(read.reference_seconds, voice.reference_seconds);
    EXPECT_EQ(read.reference_rate, voice.reference_rate);
    EXPECT_EQ(read.model_fingerprint, voice.model_fingerprint);
  }

  // Writing again replaces the file and leaves no temporary file.
  VoiceFileContents second = sample_voice();
  // Differs from the 22050 of the first voice, so reading it back shows that the second write
  // replaced the file.
  second.reference_rate = 48000;
  voice_file_write(path, second);
  const VoiceFileContents reread = voice_file_read(path, kFingerprint);
  EXPECT_TRUE(same_bits(reread.conditioning, second.conditioning));
  EXPECT_EQ(reread.reference_rate, 48000);
  // The directory is shared by the tests of this process, so this also notices a temporary file
  // left by an earlier one.
  EXPECT_EQ(temporary_files(kelm_test::temp_dir()), std::vector<std::string>());
}

struct BadFileCase {
  const char* label;
  std::string path;
  std::string reason;  // the text after "Failed to read voice file PATH: "
};

// Every reason is compared word for word, so a change to one of the reader's messages has to be
// made here too.
TEST(VoiceFile, BadFilesFailWithTheirReason) {
  const std::string good = temp_path("good.voice");
  voice_file_write(good, sample_voice());
  const std::string bytes = kelm_test::read_file(good);
  // Returns the path so that a file can be made inside the table. The files therefore exist before
  // the first case is read.
  const auto file_of = [](const std::string& name, const std::string& contents) {
    kelm_test::write_file(temp_path(name), contents);
    return temp_path(name);
  };
  // The shape and numel agree on 512 values, which need 2048 bytes, but the record holds 511 * 4 =
  // 2044. The entry is consistent in itself and fails just against the size of its record. The
  // normal speaker is removed so that this entry takes its place.
  HandMadeVoice outside_record = without_tensor("speaker");
  outside_record.raw_entries["speaker"] =
      R"({"storage_key": "raw", "offset": 0, "shape": [1, 512, 1], "numel": 512})";
  outside_record.raw_record = std::string(511 * sizeof(float), '\0');

  const std::string not_archive =
      "it is not an archive of this library's format, or it is truncated";
  // The rate 4294989346 is 2^32 + 22050: cut to 32 bits before the range check it would pass as
  // 22050. 1e999 is too large for a double and counts as malformed, while 0 and nan are read as
  // numbers and then refused by the duration check. The files cut to half and by one byte come
  // from a good voice, so the missing end is their sole difference.
  const BadFileCase cases[] = {
      {"missing", temp_path("absent.voice"), "No such file or directory"},
      {"directory", kelm_test::temp_dir(), "it is a directory"},
      {"empty", file_of("empty.voice", ""), not_archive},
      {"random bytes", file_of("random.voice", std::string(4000, '\x9c')), not_archive},
      {"truncated to 100 bytes", file_of("cut100.voice", bytes.substr(0, 100)), not_archive},
      {"truncated to half", file_of("cut_half.voice", bytes.substr(0, bytes.size() / 2)),
       not_archive},
      {"last byte missing", file_of("cut1.voice", bytes.substr(0, bytes.size() - 1)), not_archive},
      {"weight archive", kelm_test::stats_archive("weights.kelm", {80}, true),
       "it is not a voice file"},
      {"other format",
       with_metadata(R"({"format": "kelm-style", "version": 1})").write("style.voice"),
       "it is not a voice file"},
      {"version 2", with_metadata(metadata("2", "2.5", "22050", kFingerprint)).write("v2.voice"),
       "its version 2 is not supported (this library reads version 1)"},
      {"no rate",
       with_metadata(R"({"format": "kelm-voice", "version": 1, "reference_seconds": 2,)"
                     R"( "model_fingerprint": "0123456789abcdef"})")
           .write("no_rate.voice"),
       "voice.json has no \"reference_rate\""},
      {"text duration",
       with_metadata(metadata("1", "\"2.5\"", "22050", kFingerprint)).write("text.voice"),
       "voice.json holds a malformed number"},
      {"huge duration",
       with_metadata(metadata("1", "1e999", "22050", kFingerprint)).write("huge.voice"),
       "voice.json holds a malformed number"},
      {"zero duration",
       with_metadata(metadata("1", "0", "22050", kFingerprint)).write("zero.voice"),
       "the reference duration 0 s is not a positive finite number"},
      {"NaN duration",
       with_metadata(metadata("1", "nan", "22050", kFingerprint)).write("nan_s.voice"),
       "the reference duration nan s is not a positive finite number"},
      {"rate 0", with_metadata(metadata("1", "2.5", "0", kFingerprint)).write("rate0.voice"),
       "the reference sample rate 0 Hz is outside 1..384000"},
      {"rate wrapping to 22050",
       with_metadata(metadata("1", "2.5", "4294989346", kFingerprint)).write("rate_wrap.voice"),
       "the reference sample rate 4294989346 Hz is outside 1..384000"},
      {"short fingerprint", with_metadata(metadata("1", "2.5", "22050", "0123")).write("fp4.voice"),
       "the model fingerprint \"0123\" is not 16 lowercase hex digits"},
      {"capital fingerprint",
       with_metadata(metadata("1", "2.5", "22050", "0123456789ABCDEF")).write("fp_caps.voice"),
       "the model fingerprint \"0123456789ABCDEF\" is not 16 lowercase hex digits"},
      {"no metadata", with_metadata("").write("no_metadata.voice"), "it is not a voice file"},
      {"no manifest", without_manifest().write("no_manifest.voice"),
       "it has no manifest.json record"},
      {"wrong shape", with_tensor("conditioning", at::zeros({1, 1024, 31})).write("shape.voice"),
       "the tensor conditioning has shape [1, 1024, 31] instead of [1, 1024, 32]"},
      {"NaN value", with_tensor("speaker", speaker_with(NAN)).write("nan.voice"),
       "the tensor speaker holds NaN or infinite values"},
      {"infinite value", with_tensor("speaker", speaker_with(-INFINITY)).write("inf.voice"),
       "the tensor speaker holds NaN or infinite values"},
      {"missing tensor", without_tensor("speaker").write("one_tensor.voice"),
       "the tensor speaker is missing"},
      {"extra tensor", with_tensor("style", at::zeros({4})).write("extra.voice"),
       "it holds an unexpected tensor \"style\""},
      {"entry outside its record", outside_record.write("outside.voice"),
       "the tensor speaker does not fit its data record"},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_failure(c.path), "Failed to read voice file " + c.path + ": " + c.reason);
  }
}

TEST(VoiceFile, AZipOfAnotherProgramIsNotAnArchiveOfOurs) {
  const std::string path = temp_path("plain.zip");
  // Python's zipfile makes a complete zip that even has a voice.json record, so the refusal must
  // come from the archive layout and not from damage.
  ASSERT_EQ(
      kelm_test::run_shell(std::string(KELM_PYTHON) +
                           " -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], \"w\");"
                           " z.writestr(\"voice.json\", \"{}\"); z.close()' " +
                           path),
      0);
  // LibTorch's reader keeps its zip state when it refuses such a zip (see fuzz/lsan.supp).
  const LeakCheckPause pause;
  EXPECT_EQ(read_failure(path),
            "Failed to read voice file " + path +
                ": it is not an archive of this library's format, or it is truncated");
}

// The message names both fingerprints, the voice's own first and then the one that was expected.
TEST(VoiceFile, AVoiceOfAnotherModelIsRefusedUnlessAnyModelIsAccepted) {
  const std::string path = temp_path("other_model.voice");
  voice_file_write(path, sample_voice());
  EXPECT_EQ(read_failure(path, kOtherFingerprint),
            "Failed to read voice file " + path +
                ": it was made with another model (voice fingerprint 0123456789abcdef, loaded "
                "model fedcba9876543210)");
  EXPECT_EQ(voice_file_read(path, "").model_fingerprint, kFingerprint);
}

struct BadVoiceCase {
  const char* label;
  // Gets a fresh valid voice and breaks one field of it.
  std::function<void(VoiceFileContents&)> spoil;
  std::string reason;
};

// The writer applies the reader's checks before it puts a file in place, with the same reasons
// after its own prefix.
TEST(VoiceFile, VoicesTheReaderWouldRefuseAreNotWritten) {
  const BadVoiceCase cases[] = {
      {"no speaker", [](VoiceFileContents& v) { v.speaker = at::Tensor(); },
       "the tensor speaker is missing"},
      {"double values", [](VoiceFileContents& v) { v.speaker = v.speaker.to(at::kDouble); },
       "the tensor speaker is Double, not float32"},
      {"wrong shape",
       [](VoiceFileContents& v) {
         // This has the same 512 values as the right shape, so comparing element counts alone
         // would not notice it.
         v.speaker = at::zeros({1, 512});
       },
       "the tensor speaker has shape [1, 512] instead of [1, 512, 1]"},
      {"infinite value", [](VoiceFileContents& v) { v.conditioning[0][3][4] = INFINITY; },
       "the tensor conditioning holds NaN or infinite values"},
      {"negative duration", [](VoiceFileContents& v) { v.reference_seconds = -1; },
       "the reference duration -1 s is not a positive finite number"},
      {"rate above 384000", [](VoiceFileContents& v) { v.reference_rate = 384001; },
       "the reference sample rate 384001 Hz is outside 1..384000"},
      {"no fingerprint", [](VoiceFileContents& v) { v.model_fingerprint.clear(); },
       "the model fingerprint \"\" is not 16 lowercase hex digits"},
  };
  // Shared by the cases: nothing may appear at this path after any of them.
  const std::string path = temp_path("refused.voice");
  for (const BadVoiceCase& c : cases) {
    SCOPED_TRACE(c.label);
    VoiceFileContents voice = sample_voice();
    c.spoil(voice);
    EXPECT_EQ(write_failure(path, voice), "Failed to write voice file " + path + ": " + c.reason);
    EXPECT_FALSE(exists(path));
  }
  EXPECT_EQ(temporary_files(kelm_test::temp_dir()), std::vector<std::string>());
}

// Four threads replace one file ten times each. They share a process id, so a temporary name built
// from the path and the id alone does not keep them apart.
TEST(VoiceFile, ThreadsSavingToOnePathAllSucceed) {
  const std::string path = temp_path("shared.voice");
  const VoiceFileContents voice = sample_voice();
  // Atomic because the threads may add to it at the same time. Googletest checks are left to the
  // main thread, after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captures by reference; path, voice and failures outlive the threads because these are joined
    // before the test ends. The voice is const and just read.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        try {
          // An exception other than VoiceFileError would leave the thread function and end the
          // whole process.
          voice_file_write(path, voice);
        } catch (const VoiceFileError&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // All threads wrote the same voice, so whichever write came last, the file must be complete and
  // equal to it.
  EXPECT_TRUE(same_bits(voice_file_read(path, kFingerprint).speaker, voice.speaker));
}

// Lowers this process's file size limit while alive, so that writes past
// `bytes` fail with EFBIG (the signal that would stop the process is ignored).
class FileSizeLimit {
 public:
  // The limit and the signal setting belong to the whole process, so other files written meanwhile
  // are affected too. Keep the object's scope small.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Ignored before the limit drops, so there is no moment in which a write past it could end the
    // process.
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Lowers the soft limit alone. The hard limit stays as it was, which lets the destructor raise
    // the soft one again without special rights.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undoes the steps in reverse: the limit goes back up before the signal gets its old handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_handler_;
};

// Covers three points of failure: creating the temporary file, renaming it and writing its
// contents.
TEST(VoiceFile, FailedWritesLeaveNoFileAndKeepTheOldOne) {
  // Part of the temporary file's name, which the expected messages quote.
  const std::string pid = std::to_string(::getpid());
  const std::string missing_folder = temp_path("no_such_folder/v.voice");
  EXPECT_EQ(write_failure(missing_folder, sample_voice()),
            "Failed to write voice file " + missing_folder + ": cannot create " + missing_folder +
                ".tmp-" + pid + ": No such file or directory");

  // A folder at the target path lets the temporary file be created and written beside it, so the
  // failure comes at the rename. The check at the end of the test shows that this file was
  // removed.
  const std::string folder = temp_path("a_folder.voice");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_EQ(write_failure(folder, sample_voice()), "Failed to write voice file " + folder +
                                                       ": cannot rename " + folder + ".tmp-" + pid +
                                                       " to " + folder + ": Is a directory");

  // A write that fails half-way (the file grows past the limit) keeps the
  // voice that was there.
  const std::string kept = temp_path("kept.voice");
  const VoiceFileContents old_voice = sample_voice();
  voice_file_write(kept, old_voice);
  // Declared outside the block so that the checks run after the limit is lifted; otherwise their
  // own output and the read back would run under it.
  std::string text;
  {
    // The conditioning tensor alone takes 1024 * 32 * 4 = 131072 bytes, twice this limit of 65536,
    // so the write starts and then fails on the way.
    const FileSizeLimit limit(64 * 1024);
    text = write_failure(kept, sample_voice());
  }
  EXPECT_EQ(text, "Failed to write voice file " + kept + ": cannot write " + kept + ".tmp-" + pid +
                      ": File too large");
  // The refused voice had other random values, so equal bits prove that the first voice is still
  // there.
  EXPECT_TRUE(same_bits(voice_file_read(kept, kFingerprint).conditioning, old_voice.conditioning));
  EXPECT_EQ(temporary_files(kelm_test::temp_dir()), std::vector<std::string>());
}

}  // namespace
