// Streamed vocoding: how far the generator's samples reach into its input,
// chunks joined against one pass, and the choice of chunk lengths from the
// measured speed of a stream.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hifigan/chunk_schedule.h"
#include "hifigan/heap_pages.h"
#include "hifigan/hifigan.h"
#include "hifigan/streaming_vocoder.h"

namespace {

constexpr uint64_t WEIGHT_SEED = 5;
constexpr double TOLERANCE = 1e-5;  // float32 rounding of two summation orders

// One full-size generator with default (random) weights per test program.
HifiDecoderImpl& decoder() {
  static HifiDecoder shared = [] {
    torch::manual_seed(WEIGHT_SEED);
    HifiDecoder d;
    d->eval();
    return d;
  }();
  return *shared;
}

const at::Tensor& speaker() {
  static const at::Tensor g = torch::randn({1, 512, 1});
  return g;
}

// First and last generator frame whose samples differ between two outputs.
std::pair<int64_t, int64_t> changed_frames(const at::Tensor& a, const at::Tensor& b) {
  const at::Tensor changed = (a.flatten() != b.flatten()).nonzero().flatten();
  return {changed.min().item<int64_t>() / HIFI_SAMPLES_PER_FRAME,
          changed.max().item<int64_t>() / HIFI_SAMPLES_PER_FRAME};
}

TEST(HifiganReach, ChangingOneInputFrameChangesExactlyTheFramesItsReachGives) {
  torch::NoGradGuard no_grad;
  constexpr int64_t frames = 48;
  constexpr int64_t probe = 24;
  const at::Tensor x = torch::randn({1, 1024, frames});
  at::Tensor changed = x.clone();
  changed.select(2, probe).add_(100.0);  // far above rounding at the edge of the reach
  const auto [first, last] = changed_frames(decoder().waveform_decoder->forward(x, speaker()),
                                            decoder().waveform_decoder->forward(changed, speaker()));
  // Output frame t reads input frames t - left .. t + right.
  EXPECT_EQ(first, probe - HIFI_RIGHT_REACH_FRAMES);
  EXPECT_EQ(last, probe + HIFI_LEFT_REACH_FRAMES);
}

struct ChunkCase {
  const char* name;
  double rate;                // speaking rate: the stretch is HIFI_FRAMES_PER_LATENT / rate
  int64_t first_frames;
  std::vector<int64_t> later;  // lengths set after each chunk, the last one repeated
};

class StreamedChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(StreamedChunks, JoinedEqualOnePassOverTheWholeInput) {
  torch::NoGradGuard no_grad;
  const ChunkCase& c = GetParam();
  constexpr int64_t latent_rows = 12;
  const double ratio = HIFI_FRAMES_PER_LATENT / c.rate;
  const at::Tensor latents = torch::randn({latent_rows, 1024});

  StreamingVocoder vocoder(decoder(), speaker(), ratio, c.first_frames);
  std::vector<at::Tensor> chunks;
  for (int64_t row = 0; row < latent_rows; ++row) {
    vocoder.append(latents[row].unsqueeze(0));
    if (!vocoder.chunk_complete()) continue;
    const at::Tensor audio = vocoder.take_chunk();
    const size_t made = chunks.size();
    chunks.push_back(audio);
    vocoder.set_chunk_frames(c.later[std::min(made, c.later.size() - 1)]);
  }
  const size_t streamed = chunks.size();
  chunks.push_back(vocoder.finish());
  const at::Tensor joined = at::cat(chunks, 0);

  const at::Tensor x = stretch_frames(latents, ratio, 0, stretched_length(latent_rows, ratio));
  const at::Tensor whole = decoder().waveform_decoder->forward(x, speaker()).flatten();
  EXPECT_GE(streamed, 2u) << "too few chunks before the end to show seams";
  EXPECT_EQ(chunks.front().numel(), c.first_frames * HIFI_SAMPLES_PER_FRAME);
  ASSERT_EQ(joined.sizes(), whole.sizes());
  EXPECT_LT(whole.abs().median().item<double>(), 0.9) << "a saturated waveform would hide faults";
  EXPECT_LT((joined - whole).abs().max().item<double>(), TOLERANCE);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, StreamedChunks,
    ::testing::Values(ChunkCase{"ShortFirstThenShortest", 1.0, 8, {MIN_CHUNK_FRAMES}},
                      ChunkCase{"OneFrameThenGrowing", 1.0, 1, {5, 20}},
                      ChunkCase{"SlowSpeechLongerChunks", 0.5, 12, {50}},
                      ChunkCase{"FastSpeechUnevenChunks", 2.0, 5, {3, 9}}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

// ---- chunk lengths from the measured speed ----------------------------------

// A stream whose decoder and vocoder take these shares of real time per
// frame, the vocoder's passes with a fixed part of a few frames' worth.
StreamSpeed speed_of(double decoder_share, double vocoder_share) {
  const double vocoder_frame = vocoder_share * HIFI_FRAME_SECONDS;
  return {decoder_share * HIFI_FRAME_SECONDS,
          {PassCostEstimate::FIXED_PART_FRAMES * vocoder_frame, vocoder_frame, {}},
          HIFI_FRAMES_PER_LATENT, STREAM_CONTEXT_FRAMES};
}

// Whether a chunk of `frames` gains on playback: it arrives within the
// deadline share of its own audio.
bool gains(const StreamSpeed& s, int64_t frames) {
  return chunk_arrival_seconds(s, frames) <=
         s.deadline_share * static_cast<double>(frames) * HIFI_FRAME_SECONDS;
}

enum class Expect { FITS_DEADLINE, SHORTEST_GAINING, LONGEST };

struct PaceCase {
  const char* name;
  double decoder_share, vocoder_share, buffered_seconds;
  Expect expect;
  double deadline_share = CHUNK_DEADLINE_SHARE;
};

class ChunkLengths : public ::testing::TestWithParam<PaceCase> {};

TEST_P(ChunkLengths, FollowTheMeasuredSpeed) {
  const PaceCase& c = GetParam();
  StreamSpeed s = speed_of(c.decoder_share, c.vocoder_share);
  s.deadline_share = c.deadline_share;
  const int64_t frames = next_chunk_frames(s, c.buffered_seconds, LONGEST_CHUNK_FRAMES);
  const double deadline = chunk_deadline_seconds(s, c.buffered_seconds);
  EXPECT_LT(deadline, c.deadline_share * c.buffered_seconds) << "no slack for a late step";
  switch (c.expect) {
    case Expect::FITS_DEADLINE:
      EXPECT_TRUE(gains(s, frames));
      EXPECT_LT(frames, LONGEST_CHUNK_FRAMES);
      EXPECT_LE(chunk_arrival_seconds(s, frames), deadline) << frames << " frames come too late";
      EXPECT_GT(chunk_arrival_seconds(s, frames + 1), deadline) << frames << " frames waste time";
      break;
    case Expect::SHORTEST_GAINING:
      EXPECT_TRUE(gains(s, frames));
      EXPECT_GT(chunk_arrival_seconds(s, frames), deadline) << "a chunk in time was left out";
      EXPECT_TRUE(frames == MIN_CHUNK_FRAMES || !gains(s, frames - 1)) << frames;
      break;
    case Expect::LONGEST:
      EXPECT_EQ(frames, LONGEST_CHUNK_FRAMES);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paces, ChunkLengths,
    ::testing::Values(
        PaceCase{"FastStreamFillsItsDeadline", 0.3, 0.1, 0.6, Expect::FITS_DEADLINE},
        PaceCase{"NearRealTimeFillsItsDeadline", 0.5, 0.2, 2.0, Expect::FITS_DEADLINE},
        PaceCase{"LateArrivalsNarrowTheDeadline", 0.3, 0.1, 1.2, Expect::FITS_DEADLINE,
                 LEAST_DEADLINE_SHARE},
        PaceCase{"FastStreamWithLittleLeftTakesTheShortest", 0.3, 0.1, 0.05,
                 Expect::SHORTEST_GAINING},
        PaceCase{"WaitingPlaybackTakesTheShortestThatGains", 0.5, 0.2, -0.2,
                 Expect::SHORTEST_GAINING},
        PaceCase{"LargeBufferIsCappedAtOneWindow", 0.3, 0.1, 30.0, Expect::LONGEST},
        PaceCase{"SlowerThanRealTimeTakesTheLongest", 0.9, 0.2, 0.5, Expect::LONGEST},
        PaceCase{"SlowVocoderAloneIsSlowerThanRealTime", 0.1, 1.0, 0.5, Expect::LONGEST}),
    [](const ::testing::TestParamInfo<PaceCase>& info) { return info.param.name; });

struct FirstCase {
  const char* name;
  double decoder_share, vocoder_share;
  bool can_keep_ahead;  // some chunk up to the longest gains on playback
};

class FirstChunk : public ::testing::TestWithParam<FirstCase> {};

// After the first chunk, playback holds its audio; the next chunk must be
// able to come in time and gain on it, and no shorter first chunk may allow that.
TEST_P(FirstChunk, IsTheShortestAfterWhichChunksKeepAhead) {
  const FirstCase& c = GetParam();
  const StreamSpeed s = speed_of(c.decoder_share, c.vocoder_share);
  constexpr int64_t shortest = 4;
  const int64_t first = first_chunk_frames(s, shortest, LONGEST_CHUNK_FRAMES, LONGEST_CHUNK_FRAMES);
  const auto keeps_ahead_after = [&](int64_t frames) {
    const double held = static_cast<double>(frames) * HIFI_FRAME_SECONDS;
    const int64_t next = next_chunk_frames(s, held, LONGEST_CHUNK_FRAMES);
    return gains(s, next) && chunk_arrival_seconds(s, next) <= chunk_deadline_seconds(s, held);
  };
  if (!c.can_keep_ahead) {
    EXPECT_EQ(first, shortest);
    return;
  }
  EXPECT_TRUE(keeps_ahead_after(first)) << first;
  EXPECT_TRUE(first == shortest || !keeps_ahead_after(first - 1)) << first;
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, FirstChunk,
    ::testing::Values(FirstCase{"FastStream", 0.2, 0.05, true},
                      FirstCase{"HalfRealTime", 0.4, 0.1, true},
                      FirstCase{"NearRealTime", 0.6, 0.15, true},
                      FirstCase{"SlowerThanRealTime", 0.9, 0.3, false}),
    [](const ::testing::TestParamInfo<FirstCase>& info) { return info.param.name; });

// Frames the decoder made while the stream's thread ran a pass cost only
// their pass; a chunk beyond them waits for the rest to be made.
TEST(ChunkArrival, CountsTheFramesTheDecoderMadeAhead) {
  StreamSpeed s = speed_of(0.5, 0.2);
  const double serial = chunk_arrival_seconds(s, 60);
  const double pass = s.vocoder.seconds(60 + s.context_frames);
  s.frames_ahead = 100;
  EXPECT_DOUBLE_EQ(chunk_arrival_seconds(s, 60), pass);
  s.frames_ahead = 30;
  EXPECT_NEAR(chunk_arrival_seconds(s, 60),
              pass + (serial - pass) * (60 + s.frames_per_code - 30) / (60 + s.frames_per_code),
              1e-12);
  EXPECT_GT(next_chunk_frames(s, 1.5, LONGEST_CHUNK_FRAMES),
            next_chunk_frames(speed_of(0.5, 0.2), 1.5, LONGEST_CHUNK_FRAMES))
      << "a longer chunk fits the deadline";
  // Whether the stream keeps up is a matter of its speed, not of a head start
  // that one long pass gave: a stream slower than real time still takes the
  // longest chunks.
  StreamSpeed slow = speed_of(0.9, 0.2);
  slow.frames_ahead = 200;
  EXPECT_FALSE(faster_than_real_time(slow, LONGEST_CHUNK_FRAMES));
  EXPECT_EQ(next_chunk_frames(slow, 0.5, LONGEST_CHUNK_FRAMES), LONGEST_CHUNK_FRAMES);
}

// Where the decoder keeps stepping through the first chunk's pass, the next
// chunk has a head start, so a shorter first chunk keeps ahead.
TEST(FirstChunk, IsShorterWhereTheStepsRunBesideThePasses) {
  StreamSpeed s = speed_of(0.6, 0.15);
  const int64_t serial = first_chunk_frames(s, 4, LONGEST_CHUNK_FRAMES, LONGEST_CHUNK_FRAMES);
  s.pass_overlap = 1;
  const int64_t beside = first_chunk_frames(s, 4, LONGEST_CHUNK_FRAMES, LONGEST_CHUNK_FRAMES);
  EXPECT_LT(beside, serial);
  EXPECT_GT(beside, 4) << "the next pass must still fit in the first chunk's audio";
}

// ---- the cost of a pass, from timed passes -----------------------------------

// Seconds of a pass of `frames` on a machine whose fixed part is as assumed.
double machine_pass(int64_t frames, double slowdown = 1) {
  constexpr double frame_seconds = 0.0012;
  return slowdown * frame_seconds *
         (static_cast<double>(frames) + PassCostEstimate::FIXED_PART_FRAMES);
}

TEST(PassCostEstimate, FollowsTheLatestPassesButNotAnOutlier) {
  PassCostEstimate estimate;
  EXPECT_FALSE(estimate.cost());
  const std::vector<int64_t> widths = {32, 48, 112, 256, 240, 64, 80, 144};
  for (int round = 0; round < 2; ++round)
    for (const int64_t width : widths) estimate.add(width, machine_pass(width));
  EXPECT_NEAR(estimate.cost()->seconds(200), machine_pass(200), 1e-12);

  // One pass beside a burst of load, at a timed width and at a new one.
  estimate.add(48, machine_pass(48, 3));
  estimate.add(96, machine_pass(96, 3));
  EXPECT_NEAR(estimate.cost()->seconds(200), machine_pass(200), 1e-12);
  EXPECT_NEAR(estimate.cost()->seconds(48), machine_pass(48), 1e-12);

  for (int round = 0; round < 3; ++round)
    for (const int64_t width : widths) estimate.add(width, machine_pass(width, 2));
  EXPECT_NEAR(estimate.cost()->seconds(200), machine_pass(200, 2), 1e-12);
  EXPECT_NEAR(estimate.cost()->seconds(48), machine_pass(48, 2), 1e-12);
}

TEST(PassCostEstimate, TakesATimedWidthAtItsOwnCost) {
  // Wider passes that cost more per frame than the narrower ones predict.
  PassCostEstimate estimate;
  for (const int64_t width : {32, 64, 128}) estimate.add(width, machine_pass(width));
  for (int pass = 0; pass < 2; ++pass) estimate.add(224, machine_pass(224, 1.3));
  const PassCost cost = *estimate.cost();
  EXPECT_NEAR(cost.seconds(224), machine_pass(224, 1.3), 1e-12);
  EXPECT_NEAR(cost.seconds(64), machine_pass(64), 1e-12);
  EXPECT_LT(cost.seconds(160), machine_pass(160, 1.3));
}

TEST(PassCostEstimate, AnUntimedWidthCostsWhatItsTimedNeighboursSay) {
  PassCostEstimate estimate;
  for (const int64_t width : {64, 128}) estimate.add(width, machine_pass(width));
  estimate.add(224, machine_pass(224, 1.3));
  const PassCost cost = *estimate.cost();
  EXPECT_NEAR(cost.seconds(32), machine_pass(32), 1e-12);
  EXPECT_NEAR(cost.seconds(96), machine_pass(96), 1e-12);
  EXPECT_NEAR(cost.seconds(176), (machine_pass(128) + machine_pass(224, 1.3)) / 2, 1e-12);
  EXPECT_NEAR(cost.seconds(256), machine_pass(256, 1.3), 1e-12);
}

// ---- the margin left for late chunks ----------------------------------------

TEST(ArrivalErrors, NarrowTheDeadlineByTheLatestLateArrivals) {
  ArrivalErrors errors;
  EXPECT_EQ(errors.deadline_share(), CHUNK_DEADLINE_SHARE);
  errors.add(0.2, 0.14);
  errors.add(0.2, 0.2);
  EXPECT_EQ(errors.deadline_share(), CHUNK_DEADLINE_SHARE) << "chunks in time keep the most";
  errors.add(0.1, 1.0);
  EXPECT_EQ(errors.deadline_share(), CHUNK_DEADLINE_SHARE) << "a single hiccup is passed over";
  errors.add(0.2, 0.25);
  EXPECT_NEAR(errors.deadline_share(), CHUNK_DEADLINE_SHARE / 1.25, 1e-12);
  errors.add(0.1, 0.9);
  EXPECT_EQ(errors.deadline_share(), LEAST_DEADLINE_SHARE);
  errors.add(0, 1.0);  // nothing predicted, nothing learnt
  for (size_t i = 0; i + 3 < ArrivalErrors::ARRIVALS_KEPT; ++i) errors.add(0.2, 0.2);
  EXPECT_EQ(errors.deadline_share(), LEAST_DEADLINE_SHARE) << "the late ones are still kept";
  errors.add(0.2, 0.2);
  EXPECT_NEAR(errors.deadline_share(), CHUNK_DEADLINE_SHARE / 1.25, 1e-12)
      << "the earliest late one is forgotten";
}

// ---- the C heap's free pages after streamed passes --------------------------

size_t resident_megabytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  EXPECT_EQ(std::fscanf(statm, "%lu %lu", &size, &resident), 2);
  std::fclose(statm);
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) >> 20;
}

// Frees `megabytes` of small, touched blocks into the heap: every other
// block of twice as many, the rest kept in `pins` so that the freed ones
// neither merge nor shrink the heap by themselves.
void free_into_heap(size_t megabytes, std::vector<void*>& pins) {
  constexpr size_t BLOCK = 64 << 10;  // below glibc's mmap threshold
  std::vector<void*> blocks;
  for (size_t i = 0; i < 2 * (megabytes << 20) / BLOCK; ++i) {
    blocks.push_back(std::malloc(BLOCK));
    std::memset(blocks.back(), 1, BLOCK);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i % 2 == 0)
      std::free(blocks[i]);
    else
      pins.push_back(blocks[i]);
  }
}

TEST(HeapAfterPass, KeptPagesStayWithinTheirBound) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's allocator holds freed blocks in its quarantine";
#endif
  const size_t bound = KEPT_HEAP_BYTES >> 20;
  constexpr size_t SLACK = 16;  // megabytes of the process's own movement
  std::vector<void*> pins;
  trim_c_heap();
  const size_t trimmed = resident_megabytes();

  free_into_heap(bound / 4, pins);  // kept and pinned: half the bound
  after_vocoder_pass(HeapAfterPass::kKeep);
  EXPECT_GE(resident_megabytes() + SLACK, trimmed + bound / 2) << "pages within the bound kept";

  free_into_heap(bound, pins);
  after_vocoder_pass(HeapAfterPass::kKeep);
  const size_t pinned = (pins.size() * (64 << 10)) >> 20;
  EXPECT_LE(resident_megabytes(), trimmed + pinned + SLACK) << "pages past the bound went back";

  free_into_heap(bound / 4, pins);
  after_vocoder_pass(HeapAfterPass::kTrim);
  EXPECT_LE(resident_megabytes(), trimmed + pinned + bound / 4 + SLACK);
  for (void* pin : pins) std::free(pin);
}

}  // namespace
