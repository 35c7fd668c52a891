// The synthesis engine through its C functions on the full-size random model:
// voices, seeds, rate, streaming, cancelling, long texts, errors, model facts.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/model.h"
#include "full_model.h"
#include "hifigan/hifigan.h"
#include "kelm.h"
#include "kelm/voice_handle.h"
#include "kelm_engine.h"
#include "reference_audio.h"
#include "test_support.h"

using kelm_test::FullModelTest;
using kelm_test::temp_path;
using kelm_test::write_reference;

namespace {

// Drives the loaded model mostly through the C functions, and through the engine's speak and
// speak_streamed where a test needs the codes and latents. The helpers build seeded options, copy
// returned buffers into vectors before freeing them, and gather streamed chunks through a C
// callback. Most checks set two requests side by side: the same text, speed and seed must give the
// same codes, so saved, threaded, streamed or stretched audio can be compared by value or by
// length. The fixture silences the library's log lines, and the log test puts its own sink in that
// place.
const char* const TEXT = "a short test sentence";
constexpr float TEN_CODES = 60.2f;     // trunc(602 / 60.2) = 10 codes
// Enough codes for three streamed chunks and a measurable stretch: 40, or 25
// in the short run under the sanitizers.
const float FORTY_CODES = kelm_test::short_run() ? 24.08f : 15.05f;
// The pieces of a long text speak at most ten codes each; in the short run
// four (trunc(602 / 150.2)), a third of the decoder steps for the same pieces
// and pauses.
const float PIECE_CODES = kelm_test::short_run() ? 150.2f : TEN_CODES;

// Turns a null text into an empty string, so that callers can compare and print it without a
// check.
std::string last_error() {
  const char* e = kelm_get_last_error();
  return e ? e : "";
}

using VoicePtr = std::unique_ptr<KelmVoice, decltype(&kelm_voice_free)>;

// A failed call gives an empty pointer, which tests as false and never runs the deleter.
VoicePtr voice_of(const std::string& wav) {
  return VoicePtr(kelm_voice_from_wav(wav.c_str()), &kelm_voice_free);
}

// Sets has_seed as well as seed, so that 0 counts as a real seed; a test that wants an unseeded
// request has to clear has_seed again.
KelmSpeakOptions options(float speed, uint64_t seed, float rate = 1.0f) {
  KelmSpeakOptions o;
  kelm_speak_options_init(&o);
  o.speed = speed;
  o.rate = rate;
  o.has_seed = 1;
  o.seed = seed;
  return o;
}

// Samples of kelm_speak, empty on failure.
std::vector<float> speak(const KelmVoice* voice, const KelmSpeakOptions& o,
                         const char* text = TEXT) {
  int n = -1;
  float* out = kelm_speak(text, voice, &o, &n);
  std::vector<float> samples;
  if (out) samples.assign(out, out + n);
  // Reached on failure too, where out is null and free does nothing.
  free(out);
  return samples;
}

struct Stream {
  std::vector<float> samples;
  std::vector<int> chunk_sizes;
  // The default of -1 never equals a chunk count, so such a stream runs to its end.
  int cancel_after = -1;  // cancel when this many chunks arrived
  int status = -2;
};

// Stores the chunk before deciding, so the chunk that triggers the cancel is kept. With
// cancel_after 2 it returns 0 for the first chunk and 1 for the second, and that nonzero value
// ends the stream.
int collect(const float* samples, int count, void* user_data) {
  Stream& s = *static_cast<Stream*>(user_data);
  s.samples.insert(s.samples.end(), samples, samples + count);
  s.chunk_sizes.push_back(count);
  return static_cast<int>(s.chunk_sizes.size()) == s.cancel_after;
}

Stream stream(const KelmVoice* voice, const KelmSpeakOptions& o, int cancel_after = -1,
              const char* text = TEXT) {
  Stream s;
  s.cancel_after = cancel_after;
  s.status = kelm_speak_stream(text, voice, &o, collect, &s);
  return s;
}

// Looks only at the positions both vectors have, and gives 0 if either is empty. Callers must
// therefore compare the sizes first, or a missing tail would go unnoticed.
double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
  }
  return worst;
}

}  // namespace

// The library's lines are dropped through the log sink, which, unlike
// capturing standard error, works on several threads at once.
class Engine : public FullModelTest {
 protected:
  void SetUp() override {
    FullModelTest::SetUp();
    kelm_set_log_sink([](int, const char*, void*) {}, nullptr);
  }
  // Takes the sink away so that a later test in this process does not inherit it.
  void TearDown() override { kelm_set_log_sink(nullptr, nullptr); }
  // The static local writes the WAV on first use only; later tests in the same process reuse the
  // path.
  static const std::string& reference() {
    static const std::string path = write_reference("ref3s.wav", 3.0);
    return path;
  }
  // Dereferences the current model without a check, so it may be called only while a model is
  // loaded.
  static KELMModel& model() { return *kelm_current_model(); }
};

// Makes the same request three ways: straight from the WAV, with the voice in memory, and with the
// voice saved and loaded again. The samples must be exactly equal, so saving may not round
// anything that the synthesis uses.
TEST_F(Engine, AVoiceSpeaksAsKelmTtsWithItsWavAndSurvivesAFile) {
  const VoicePtr voice = voice_of(reference());
  ASSERT_TRUE(voice) << last_error();
  EXPECT_NEAR(kelm_voice_reference_seconds(voice.get()), 3.0, 1e-3);
  const std::string file = temp_path("voice.kelmvoice");
  ASSERT_EQ(kelm_voice_save(voice.get(), file.c_str()), 0) << last_error();
  const VoicePtr loaded(kelm_voice_load(file.c_str()), &kelm_voice_free);
  ASSERT_TRUE(loaded) << last_error();

  // Without a seed, requests draw from the default generator as kelm_tts does.
  KelmSpeakOptions unseeded = options(TEN_CODES, 0);
  unseeded.has_seed = 0;
  int n = 0;
  torch::manual_seed(21);
  float* direct = kelm_tts(TEXT, reference().c_str(), "en", &n, TEN_CODES);
  ASSERT_TRUE(direct) << last_error();
  const std::vector<float> expected(direct, direct + n);
  free(direct);
  for (const KelmVoice* v : {voice.get(), loaded.get()}) {
    // Each request advances the default generator, so it is set back before every one; otherwise
    // the second voice would continue from where the first stopped.
    torch::manual_seed(21);
    EXPECT_EQ(speak(v, unseeded), expected);
  }
}

TEST_F(Engine, SeedsAreReproducibleAndPrivateToTheirRequest) {
  const VoicePtr voice = voice_of(reference());
  ASSERT_TRUE(voice);
  const std::vector<float> a = speak(voice.get(), options(TEN_CODES, 7));
  const std::vector<float> b = speak(voice.get(), options(TEN_CODES, 8));
  ASSERT_FALSE(a.empty());
  // Seeds 7 and 8 must differ audibly in the data, or the threaded comparison below would also
  // hold with the two seeds swapped.
  EXPECT_NE(a, b);
  // Two threads at once, each with its own seed, get what each got alone.
  std::vector<float> a2, b2;
  // Each thread writes one vector of its own, and both are read only after the joins.
  std::thread first([&] { a2 = speak(voice.get(), options(TEN_CODES, 7)); });
  std::thread second([&] { b2 = speak(voice.get(), options(TEN_CODES, 8)); });
  first.join();
  second.join();
  EXPECT_EQ(a2, a);
  EXPECT_EQ(b2, b);
}

TEST_F(Engine, StreamedChunksJoinWithoutSeamsAndMatchTheWholeRequest) {
  const VoicePtr voice = voice_of(reference());
  ASSERT_TRUE(voice);

  // The same request through the engine, keeping codes and latents, then
  // streamed twice: with chunks that follow the machine's speed, and with a
  // fixed cut that makes sure of seams.
  std::vector<Generation> whole, streamed;
  // The leading :: names the engine's speak, which hands over each Generation, and not the helper
  // above that goes through the C function.
  const std::vector<float> samples =
      ::speak(model(), voice->voice, TEXT, {"en", FORTY_CODES, 1.0f, 3},
              [&](const Generation& g) { whole.push_back(g); });
  Stream adaptive, fixed;
  // Text, speed, rate and seed 3 are those of the whole request, so only the chunk policy differs
  // between the runs. Returning true asks for the next chunk.
  const auto stream_into = [&](Stream& s, ChunkPolicy policy) {
    return speak_streamed(
        model(), voice->voice, TEXT, {"en", FORTY_CODES, 1.0f, 3},
        [&](const float* chunk, size_t count) {
          s.samples.insert(s.samples.end(), chunk, chunk + count);
          s.chunk_sizes.push_back(static_cast<int>(count));
          return true;
        },
        [&](const Generation& g) { streamed.push_back(g); }, policy);
  };
  // As a server does before it serves: the passes it times are the ones the
  // chunks cut from the speed plan with.
  ASSERT_EQ(kelm_prepare_streaming(), 0) << kelm_get_last_error();
  ASSERT_EQ(stream_into(adaptive, ChunkPolicy{}), StreamEnd::FINISHED);
  ASSERT_EQ(stream_into(fixed, ChunkPolicy{24, false}), StreamEnd::FINISHED);
  ASSERT_EQ(whole.size(), 1u);
  // One Generation per request, the adaptive stream's first; a text split into pieces would give
  // more and break the use of index 0 below.
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_TRUE(at::equal(whole[0].codes, streamed[0].codes));
  // Against the whole request only the length is compared, with 256 samples of leeway. The check
  // sample by sample is made against one_pass below.
  EXPECT_LE(std::abs(static_cast<long>(adaptive.samples.size()) - static_cast<long>(samples.size())),
            256);
  // Three chunks guarantee at least two seams. Only the fixed policy is held to this, because the
  // adaptive one may cut differently on each machine.
  ASSERT_GE(fixed.chunk_sizes.size(), 3u) << "the stream came in too few chunks to show seams";

  // One generator pass over the whole stretched input, as the chunks stretch it.
  torch::NoGradGuard no_grad;
  // Drops the batch dimension, so that size(0) below is the number of latents.
  const at::Tensor latents = whole[0].latents[0];
  const at::Tensor x = stretch_frames(latents, HIFI_FRAMES_PER_LATENT, 0,
                                      stretched_length(latents.size(0), HIFI_FRAMES_PER_LATENT));
  const at::Tensor speaker = voice->voice.speaker;
  const at::Tensor one_pass =
      model().hifi_decoder->waveform_decoder->forward(x, speaker).flatten().contiguous();
  // Copies the samples out of the flattened, contiguous tensor, whose memory can be read as one
  // plain array.
  const std::vector<float> expected(one_pass.data_ptr<float>(),
                                    one_pass.data_ptr<float>() + one_pass.numel());
  for (const Stream* s : std::vector<const Stream*>{&adaptive, &fixed}) {
    // Equal sizes come first because max_difference ignores a tail. The tolerance of 1e-4 leaves
    // room for rounding between passes over parts and one pass over everything, while a seam that
    // can be heard would exceed it.
    ASSERT_EQ(s->samples.size(), expected.size());
    EXPECT_LE(max_difference(s->samples, expected), 1e-4);
  }
}

TEST_F(Engine, CancellingStopsAtOnceAndTheNextRequestWorks) {
  const VoicePtr voice = voice_of(reference());
  ASSERT_TRUE(voice);
  // Cancels from inside the callback, at the first and then at the second chunk. The long budget
  // matters: a short request could end by itself before the cancel has anything to stop.
  for (int after : {1, 2}) {
    SCOPED_TRACE(after);
    const Stream s = stream(voice.get(), options(FORTY_CODES, 5), after);
    EXPECT_EQ(s.status, KELM_CANCELLED);
    EXPECT_EQ(static_cast<int>(s.chunk_sizes.size()), after) << "no chunk after cancelling";
  }
  // A plain request straight afterwards shows that the cancelled ones left nothing behind that
  // blocks the model.
  EXPECT_FALSE(speak(voice.get(), options(TEN_CODES, 5)).empty());
}

// All requests share seed 9 and the code budget, so a change in length comes from the rate alone.
TEST_F(Engine, RateStretchesTimeAndKeepsTheCodes) {
  const VoicePtr voice = voice_of(reference());
  ASSERT_TRUE(voice);
  const std::vector<float> normal = speak(voice.get(), options(FORTY_CODES, 9));
  const std::vector<float> fast = speak(voice.get(), options(FORTY_CODES, 9, 2.0f));
  const std::vector<float> slow = speak(voice.get(), options(FORTY_CODES, 9, 0.5f));
  ASSERT_FALSE(normal.empty());
  // The tolerance is on the ratio: if normal has 40000 samples, fast may have 19200 to 20800 and
  // slow 79200 to 80800.
  EXPECT_NEAR(static_cast<double>(fast.size()) / normal.size(), 0.5, 0.02);
  EXPECT_NEAR(static_cast<double>(slow.size()) / normal.size(), 2.0, 0.02);
  const Stream streamed_fast = stream(voice.get(), options(FORTY_CODES, 9, 2.0f));
  EXPECT_LE(
      std::abs(static_cast<long>(streamed_fast.samples.size()) - static_cast<long>(fast.size())),
      256);
}

// Lengths of the runs of silence (exact zeros) of at least `shortest` samples.
std::vector<size_t> silences(const std::vector<float>& samples, size_t shortest) {
  std::vector<size_t> runs;
  size_t run = 0;
  // Goes one step past the end so that a run of zeros reaching the last sample is closed and
  // counted too.
  for (size_t i = 0; i <= samples.size(); ++i) {
    if (i < samples.size() && samples[i] == 0.0f) {
      ++run;
      continue;
    }
    // For 0, 0, 1, 0 and a shortest of 2, the first run is recorded and the last, of length 1, is
    // dropped. The limit must be at least 1, or an empty run would be recorded at every sample
    // that is not zero.
    if (run >= shortest) runs.push_back(run);
    run = 0;
  }
  return runs;
}

TEST_F(Engine, LongTextsArePiecesOfOneRequestWithPauses) {
  const VoicePtr voice = voice_of(reference());
  ASSERT_TRUE(voice);
  std::string text;
  for (int i = 0; i < 12; ++i)
    text += "This is sentence number " + std::to_string(i) + " of a text. ";
  // The blank line starts a new paragraph, whose single sentence becomes the last piece; that
  // makes the last pause the longer one.
  text += "\n\nA new paragraph.";
  // Each request tells on_piece of every piece before speaking it.
  using Told = std::vector<std::pair<int, int>>;
  Told told_whole, told_streamed;
  SpeakOptions whole{"en", PIECE_CODES, 1.0f, 4};
  whole.on_piece = [&](size_t index, size_t count) {
    told_whole.emplace_back(static_cast<int>(index), static_cast<int>(count));
  };
  int pieces = 0;
  // Counts pieces by their Generations, independently of on_piece, so that the two can be checked
  // against each other.
  const std::vector<float> samples =
      ::speak(model(), voice->voice, text, whole, [&](const Generation&) { ++pieces; });
  ASSERT_GE(pieces, 3);
  // For three pieces this is (0, 3), (1, 3), (2, 3): the index starts at zero, and the total is
  // known from the first call on.
  Told expected;
  for (int i = 0; i < pieces; ++i) expected.emplace_back(i, pieces);
  EXPECT_EQ(told_whole, expected);
  // A quarter second between sentences' pieces, more before the new paragraph.
  const std::vector<size_t> pauses = silences(samples, 6000);
  // Pauses lie between pieces only, so there is one fewer than pieces and none at either end. The
  // limit of 6000 samples is 0.25 s at 24000 Hz, which keeps stray zeros within speech out of the
  // count.
  ASSERT_EQ(static_cast<int>(pauses.size()), pieces - 1);
  // 14400 samples are 0.6 s at 24000 Hz; the paragraph pause must reach that and the sentence
  // pause must stay below it.
  EXPECT_GE(pauses.back(), 14400u);
  EXPECT_LT(pauses.front(), 14400u);

  KelmSpeakOptions streamed = options(PIECE_CODES, 4);
  // A C function pointer takes no captures, so the vector travels through on_piece_data and is
  // cast back here.
  streamed.on_piece = [](int index, int count, void* told) {
    static_cast<Told*>(told)->emplace_back(index, count);
  };
  streamed.on_piece_data = &told_streamed;
  const Stream s = stream(voice.get(), streamed, -1, text.c_str());
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(told_streamed, expected);
  EXPECT_EQ(silences(s.samples, 6000).size(), pauses.size());
  // Each piece may differ by up to 256 samples, so the leeway grows with their number: 768 for
  // three.
  EXPECT_LE(std::abs(static_cast<long>(s.samples.size()) - static_cast<long>(samples.size())),
            256L * pieces);
}

// Options of an earlier header (before on_piece) are filled without a byte
// beyond them, and a request reads none beyond them either: it reaches its
// first piece (and stops there, cancelled before its first decoder step).
TEST_F(Engine, OptionsOfAnEarlierHeaderStillWork) {
  const VoicePtr voice = voice_of(reference());
  ASSERT_TRUE(voice);
  constexpr unsigned char UNTOUCHED = 0xAB;
  // The full size of today's struct with its alignment, so that the bytes past the earlier end can
  // be inspected and the cast below is properly aligned.
  alignas(KelmSpeakOptions) unsigned char earlier[sizeof(KelmSpeakOptions)];
  std::memset(earlier, UNTOUCHED, sizeof earlier);
  KelmSpeakOptions& o = *reinterpret_cast<KelmSpeakOptions*>(earlier);
  (kelm_speak_options_init)(&o);  // the function that earlier programs call, not the macro
  // An earlier struct ended where on_piece now begins, so this offset is its size.
  const size_t known = offsetof(KelmSpeakOptions, on_piece);
  EXPECT_EQ(o.struct_size, known);
  // Every byte of the tail must still hold the pattern; a single write there lowers the count.
  EXPECT_EQ(std::count(earlier + known, earlier + sizeof earlier, UNTOUCHED),
            static_cast<long>(sizeof earlier - known));
  const std::unique_ptr<KelmCancel, decltype(&kelm_cancel_free)> cancel(kelm_cancel_new(),
                                                                        &kelm_cancel_free);
  // Set before the request, so that it ends early with a known text. Were on_piece read despite
  // the smaller struct_size, the library would find a pointer made of pattern bytes.
  kelm_cancel_set(cancel.get());
  o.cancel = cancel.get();
  EXPECT_TRUE(speak(voice.get(), o).empty());
  EXPECT_EQ(last_error(), "Cancelled");
}

TEST_F(Engine, FailuresSayWhy) {
  const VoicePtr voice = voice_of(reference());
  ASSERT_TRUE(voice);
  const std::string wav24 = temp_path("pcm24.wav");
  {
    // A RIFF header announcing 24-bit samples.
    std::string bytes = "RIFF....WAVEfmt ";
    const unsigned char fmt[] = {16, 0, 0,    0,    1, 0, 1, 0, 0x22, 0x56,
                                 0,  0, 0x66, 0x02, 1, 0, 3, 0, 24,   0};
    bytes.append(reinterpret_cast<const char*>(fmt), sizeof fmt);
    // The explicit length of 8 keeps the zero bytes; built from the bare literal, the string would
    // end at the first of them.
    bytes += std::string("data\6\0\0\0", 8) + std::string(6, '\0');
    kelm_test::write_file(wav24, bytes);
  }
  const std::string missing = temp_path("missing.wav");
  const std::string unwritable = "/nonexistent/dir/out.wav";
  KelmSpeakOptions klingon = options(TEN_CODES, 1);
  klingon.language = "tlh";
  struct Case {
    const char* label;
    std::function<bool()> call;  // true when the call failed
    // Only the start of the message, so a case can leave out a tail that may change, such as the
    // list of known languages.
    std::string error;
  };
  // Returns a call to be made later, so the options and the text pointer are captured by value:
  // the parameters are gone by then. The voice is captured by reference and outlives the table.
  const auto speak_with = [&](KelmSpeakOptions o, const char* text = TEXT) {
    return [&voice, o, text] {
      int n = 0;
      float* out = kelm_speak(text, voice.get(), &o, &n);
      free(out);
      return out == nullptr;
    };
  };
  // Each entry runs in the loop below, not while the table is built. In the UTF-8 case bytes count
  // from zero: H, i and the space are 0 to 2, which puts the bad byte at 3.
  const Case cases[] = {
      {"24-bit reference", [&] { return voice_of(wav24) == nullptr; },
       "Failed to read " + wav24 + ": not 16-bit PCM (24-bit)"},
      {"missing reference", [&] { return voice_of(missing) == nullptr; },
       "Failed to read " + missing + ": cannot open (No such file or directory)"},
      {"unknown language", speak_with(klingon), "Unknown language \"tlh\" (known: "},
      {"text that is not UTF-8", speak_with(options(TEN_CODES, 1), "Hi \xff there."),
       "Invalid UTF-8 at byte 3"},
      {"rate 5", speak_with(options(TEN_CODES, 1, 5.0f)), "Invalid rate: 5 (from 0.25 to 4)"},
      {"rate NaN", speak_with(options(TEN_CODES, 1, NAN)), "Invalid rate: nan (from 0.25 to 4)"},
      {"speed 0", speak_with(options(0.0f, 1)), "Invalid speed: 0"},
      {"empty text", speak_with(options(TEN_CODES, 1), " \n "), "No text to speak"},
      {"no voice",
       [] {
         int n;
         return kelm_speak(TEXT, nullptr, nullptr, &n) == nullptr;
       },
       "Bad args"},
      {"unwritable output",
       [&] { return kelm_speak_to_file(TEXT, voice.get(), nullptr, unwritable.c_str()) == -1; },
       "Failed to write: " + unwritable},
      {"kelm_tts_to_file without a path",
       [&] { return kelm_tts_to_file(TEXT, reference().c_str(), "en", nullptr, TEN_CODES) == -1; },
       "Bad args"},
      {"kelm_tts_to_file to an unwritable path",
       [&] {
         return kelm_tts_to_file(TEXT, reference().c_str(), "en", unwritable.c_str(), TEN_CODES) ==
                -1;
       },
       "Failed to write: " + unwritable},
      {"voice file that is a WAV", [&] { return kelm_voice_load(reference().c_str()) == nullptr; },
       "Failed to read voice file " + reference()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A call that failed without recording its reason would leave this text standing, and the
    // comparison would show it.
    kelm_tts(nullptr, nullptr, nullptr, nullptr, 1.0f);  // a stale "Bad args" text
    const bool failed = c.call();
    EXPECT_TRUE(failed);
    // Cuts the message to the expected length, so this is a prefix check.
    EXPECT_EQ(last_error().substr(0, c.error.size()), c.error);
  }
}

TEST_F(Engine, ModelFactsAndTheLogSink) {
  EXPECT_EQ(kelm_model_sample_rate(), 24000);
  std::vector<std::string> languages;
  for (int i = 0; i < kelm_model_language_count(); ++i) languages.push_back(kelm_model_language(i));
  EXPECT_NE(std::find(languages.begin(), languages.end(), "en"), languages.end());
  EXPECT_NE(std::find(languages.begin(), languages.end(), "zh-cn"), languages.end());
  // The index just past the last language must give null and not read beyond the list.
  EXPECT_EQ(kelm_model_language(kelm_model_language_count()), nullptr);

  ASSERT_EQ(kelm_model_module_count(), 5);
  const char* name = nullptr;
  int expected = 0, filled = 0;
  ASSERT_EQ(kelm_model_module(2, &name, &expected, &filled), 0);
  EXPECT_STREQ(name, "GPTDecoder");
  EXPECT_EQ(expected, 372);
  EXPECT_EQ(filled, 372);

  // Collects level and text of each line; the sink has no captures and reaches it through the user
  // pointer.
  struct Lines {
    std::vector<std::pair<int, std::string>> seen;
  } lines;
  kelm_set_log_sink([](int level, const char* line,
                       void* user) { static_cast<Lines*>(user)->seen.emplace_back(level, line); },
                    &lines);
  // Standard error is captured while the sink is set, to prove that lines are diverted and not
  // copied to both.
  testing::internal::CaptureStderr();
  // One call per level: a reference of only 1 s draws the warning but still yields a voice, and
  // the missing file after it draws the error.
  const VoicePtr voice(kelm_voice_from_wav(write_reference("short.wav", 1.0).c_str()),
                       &kelm_voice_free);
  kelm_voice_load(temp_path("missing.kelmvoice").c_str());
  // Removed before lines goes out of scope, since the library holds a pointer to it.
  kelm_set_log_sink(nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "lines went to the sink only";
  ASSERT_TRUE(voice);
  bool warned = false, errored = false;
  for (const auto& [level, line] : lines.seen) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // The |= lets one matching line among several be enough, in any order.
    warned |= level == KELM_LOG_WARNING && line.find("1.00 s long") != std::string::npos;
    errored |= level == KELM_LOG_ERROR && line.find("[kelm] ERROR: ") == 0;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(errored);
}
