// Batched decoder steps on the full-size model: a row of a batched step equals
// its single step bit for bit whatever runs beside it, seeded concurrent
// requests equal their lone results (also with one joining late, one
// cancelled midway, and more requests than the batch holds), a cancel
// stops a generation before its next step, a long stage that passes its
// turn on lets the waiting stages run first, and waiting threads keep no
// OpenMP workers.
#include <gtest/gtest.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <pthread.h>
#include <sched.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "engine/model.h"
#include "full_model.h"
#include "gpt_decoder/batched_step.h"
#include "gpt_decoder/busy_cores.h"
#include "gpt_decoder/compute_turns.h"
#include "gpt_decoder/kv_cache.h"
#include "gpt_decoder/step_batcher.h"
#include "kelm.h"
#include "kelm_engine.h"
#include "reference_audio.h"
#include "test_support.h"

namespace {

constexpr int64_t kWidth = 1024;
// 12 codes per request, or 6 in the short run under the sanitizers.
const float kTwelveCodes = kelm_test::short_run() ? 100.3f : 50.1f;
// A budget long enough that a stream cancelled at its first chunk is still generating.
constexpr float kThirtyCodes = 20.0f;

bool file_exists(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0;
}

// The archive of a weight type: the test model, or its q8 form (the one made
// beside it by the set-up, else made here).
std::string archive_of(const std::string& type) {
  const std::string model = kelm_test::full_model_path();
  if (type == "f32") return model;
  const std::string beside = model.substr(0, model.rfind('.')) + "-" + type + ".kelm";
  if (file_exists(beside)) return beside;
  const std::string made = kelm_test::temp_path("batching-" + type + ".kelm");
  if (!file_exists(made)) {
    EXPECT_EQ(kelm_test::run_shell(kelm_test::quantize_program() + " '" + model + "' '" + made +
                                   "' --weights " + type + " > /dev/null 2>&1"),
              0);
  }
  return made;
}

// Loads the archive of a weight type for one test and unloads it after.
class LoadedArchive : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!kelm_test::full_model_path() || !kelm_test::full_vocab_path()) {
      GTEST_SKIP() << "KELM_TEST_MODEL / KELM_TEST_VOCAB not set (scripts/test.sh sets them)";
    }
    if (kelm_test::short_run() && std::string(GetParam()) != "f32") {
      GTEST_SKIP() << "the short run takes the float32 archive's paths only";
    }
    testing::internal::CaptureStderr();
    const int loaded = kelm_load(archive_of(GetParam()).c_str(), kelm_test::full_vocab_path());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(loaded, 0) << log;
  }
  void TearDown() override {
    kelm_unload();
    kelm_set_max_batch(kelm_batch::DEFAULT_MAX_BATCH_ROWS);
  }
  GPTDecoderImpl& decoder() { return *kelm_current_model()->gpt_decoder; }
};

// An independent copy of a cache: its own buffers, the same filled positions.
KVCache copy_of(const KVCache& cache) {
  KVCache copy;
  copy.reserved_positions = cache.reserved_positions;
  for (size_t l = 0; l < cache.keys.size(); ++l) {
    copy.key_buffers.push_back(cache.key_buffers[l].clone());
    copy.value_buffers.push_back(cache.value_buffers[l].clone());
    copy.keys.push_back(copy.key_buffers[l].narrow(2, 0, kv_cache_positions(cache, l)));
    copy.values.push_back(copy.value_buffers[l].narrow(2, 0, kv_cache_positions(cache, l)));
  }
  return copy;
}

KVCache prompted_cache(GPTDecoderImpl& decoder, int64_t text_length) {
  KVCache cache;
  decoder.run_transformer(decoder.prompt(at::randn({1, kWidth, 32}),
                                         at::randint(1, 6681, {1, text_length}, at::kLong)),
                          &cache);
  return cache;
}

TEST_P(LoadedArchive, BatchedRowsEqualTheirSingleStepsForMixesOfLengths) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(7);
  // Prompts of three lengths; each sequence has a batched and a single copy.
  std::vector<KVCache> batched;
  std::vector<KVCache> single;
  for (const int64_t text_length : {3, 11, 24}) {
    batched.push_back(prompted_cache(decoder(), text_length));
    single.push_back(copy_of(batched.back()));
  }
  // Which sequences step together, step by step: rows join, leave and change places.
  const std::vector<std::vector<size_t>> mixes = {{0, 1, 2}, {2, 0}, {1}, {1, 2, 0}, {0, 2}};
  for (size_t m = 0; m < mixes.size(); ++m) {
    std::vector<StepRow> rows;
    std::vector<at::Tensor> inputs;
    for (const size_t s : mixes[m]) {
      inputs.push_back(at::randn({1, 1, kWidth}));
      rows.push_back({inputs.back(), &batched[s]});
    }
    const std::optional<std::vector<at::Tensor>> outputs = fused_batched_step(decoder(), rows);
    ASSERT_TRUE(outputs.has_value());
    for (size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE("mix " + std::to_string(m) + ", row " + std::to_string(r));
      const size_t s = mixes[m][r];
      const std::optional<at::Tensor> alone = fused_single_step(decoder(), inputs[r], single[s]);
      ASSERT_TRUE(alone.has_value());
      EXPECT_TRUE(at::equal((*outputs)[r], *alone));
      EXPECT_EQ(kv_cache_positions(batched[s], 29), kv_cache_positions(single[s], 29));
      EXPECT_TRUE(at::equal(batched[s].keys[29], single[s].keys[29]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, LoadedArchive, testing::Values("f32", "q8"));

// ---- concurrent requests through the C functions --------------------------------

using VoicePtr = std::unique_ptr<KelmVoice, decltype(&kelm_voice_free)>;

struct Request {
  const char* text;
  uint64_t seed;
};

KelmSpeakOptions options_of(const Request& r, KelmCancel* cancel = nullptr,
                            float speed = kTwelveCodes) {
  KelmSpeakOptions o;
  kelm_speak_options_init(&o);
  o.speed = speed;
  o.has_seed = 1;
  o.seed = r.seed;
  o.cancel = cancel;
  return o;
}

std::vector<float> speak(const KelmVoice* voice, const Request& r) {
  const KelmSpeakOptions o = options_of(r);
  int n = -1;
  float* out = kelm_speak(r.text, voice, &o, &n);
  std::vector<float> samples;
  if (out) samples.assign(out, out + n);
  free(out);
  return samples;
}

// A stream that sets its cancel handle when its first chunk arrives.
struct CancelledStream {
  KelmCancel* cancel;
  std::promise<void> first_chunk;
  int chunks = 0;
};

int cancel_on_first_chunk(const float*, int, void* user_data) {
  auto& s = *static_cast<CancelledStream*>(user_data);
  if (s.chunks++ == 0) {
    kelm_cancel_set(s.cancel);
    s.first_chunk.set_value();
  }
  return 0;
}

class ConcurrentRequests : public kelm_test::FullModelTest {};

TEST_F(ConcurrentRequests, SeededRequestsEqualTheirLoneResultsWhateverRunsBeside) {
  testing::internal::CaptureStderr();
  const VoicePtr voice(kelm_voice_from_wav(kelm_test::write_reference("ref3s.wav", 3.0).c_str()),
                       &kelm_voice_free);
  ASSERT_NE(voice, nullptr);
  const std::vector<Request> requests = {
      {"a short test sentence", 11}, {"another one, a little longer than that", 12},
      {"a third", 13}};
  std::vector<std::vector<float>> alone;
  for (const Request& r : requests) alone.push_back(speak(voice.get(), r));

  // Fewer places than requests: rows wait, join and leave.
  ASSERT_EQ(kelm_set_max_batch(2), 0);
  std::vector<std::vector<float>> together(requests.size());
  KelmCancel* cancel = kelm_cancel_new();
  CancelledStream stream{cancel, {}, 0};
  std::future<void> first_chunk = stream.first_chunk.get_future();
  int stream_status = -2;
  std::vector<std::thread> threads;
  // The cancelled stream and the first two requests start together; the
  // third joins once the stream has delivered audio, mid-way through the others.
  threads.emplace_back([&] {
    const KelmSpeakOptions o = options_of({"one that is cancelled", 14}, cancel, kThirtyCodes);
    stream_status = kelm_speak_stream("one that is cancelled", voice.get(), &o,
                                      cancel_on_first_chunk, &stream);
    if (stream.chunks == 0) stream.first_chunk.set_value();
  });
  for (size_t i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { together[i] = speak(voice.get(), requests[i]); });
  }
  threads.emplace_back([&] {
    first_chunk.wait();
    together[2] = speak(voice.get(), requests[2]);
  });
  for (std::thread& t : threads) t.join();
  kelm_cancel_free(cancel);
  EXPECT_EQ(stream_status, KELM_CANCELLED);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    ASSERT_FALSE(alone[i].empty());
    EXPECT_EQ(together[i], alone[i]);
  }
  kelm_set_max_batch(kelm_batch::DEFAULT_MAX_BATCH_ROWS);
  testing::internal::GetCapturedStderr();
}

// The same generation with its cancel flag set by its observer at code
// `cancel_at`: it must stop before the next step, batched or not. Batched, the
// observer also holds the steps for a while at an earlier code: no step may
// start then (one may be under way), and the steps go on after.
TEST_F(ConcurrentRequests, ACancelStopsTheGenerationBeforeItsNextStepAndAHoldPausesIt) {
  GPTDecoderImpl& decoder = *kelm_current_model()->gpt_decoder;
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "own steps");
    std::atomic<bool> cancel{false};
    SamplingSettings settings{0.75f, 50,  0.85f,
                              5.0f,  30, at::make_generator<at::CPUGeneratorImpl>(3)};
    settings.cancel = &cancel;
    settings.batched = batched;
    // Each code is counted when made: own steps make the next one only after
    // the observer returns, batched steps may be ahead of it.
    GenerationProgress progress;
    settings.progress = &progress;
    constexpr int hold_at = 2, cancel_at = 4;
    int seen = 0;
    testing::internal::CaptureStderr();
    const Generation g = decoder.generate_with_latents(
        at::randn({1, kWidth, 32}), at::randint(1, 6681, {1, 5}, at::kLong), settings,
        [&](int, const at::Tensor&) {
          const int made = progress.made().codes;
          if (batched)
            EXPECT_GE(made, seen + 1);
          else
            EXPECT_EQ(made, seen + 1);
          if (batched && seen + 1 == hold_at) {
            const kelm_batch::HeldSteps hold(progress);
            const int held_from = progress.made().codes;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_LE(progress.made().codes, held_from + 1);
          }
          if (++seen == cancel_at) cancel = true;
          return true;
        });
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g.cancelled);
    EXPECT_EQ(g.codes.size(1), cancel_at);
  }
}

TEST_F(ConcurrentRequests, ACancelledHandleStopsEveryKindOfRequest) {
  testing::internal::CaptureStderr();
  const VoicePtr voice(kelm_voice_from_wav(kelm_test::write_reference("ref3s.wav", 3.0).c_str()),
                       &kelm_voice_free);
  ASSERT_NE(voice, nullptr);
  KelmCancel* cancel = kelm_cancel_new();
  EXPECT_EQ(kelm_cancel_is_set(cancel), 0);
  kelm_cancel_set(cancel);
  EXPECT_EQ(kelm_cancel_is_set(cancel), 1);
  const KelmSpeakOptions o = options_of({"words", 1}, cancel);
  int n = -1;
  EXPECT_EQ(kelm_speak("words", voice.get(), &o, &n), nullptr);
  EXPECT_STREQ(kelm_get_last_error(), "Cancelled");
  const std::string wav = kelm_test::temp_path("cancelled.wav");
  EXPECT_EQ(kelm_speak_to_file("words", voice.get(), &o, wav.c_str()), KELM_CANCELLED);
  EXPECT_FALSE(file_exists(wav));
  CancelledStream unused{cancel, {}, 0};
  EXPECT_EQ(kelm_speak_stream("words", voice.get(), &o, cancel_on_first_chunk, &unused),
            KELM_CANCELLED);
  EXPECT_EQ(unused.chunks, 0);
  kelm_cancel_free(cancel);
  testing::internal::GetCapturedStderr();
  // Sizes outside 1 .. 256 are refused with their range.
  EXPECT_EQ(kelm_set_max_batch(0), -1);
  EXPECT_STREQ(kelm_get_last_error(), "Invalid batch size: 0 (from 1 to 256)");
  EXPECT_EQ(kelm_max_batch(), kelm_batch::DEFAULT_MAX_BATCH_ROWS);
}

// ---- turns on the cores ----------------------------------------------------------

int allowed_cores() {
  cpu_set_t allowed;
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
  return CPU_COUNT(&allowed);
}

// Compute threads for the test's scope, batching on (turns are taken only
// then) and the machine taken as idle beside the test; with as many threads
// as cores, one stage holds a turn at a time.
class TurnSetting {
 public:
  explicit TurnSetting(int threads) : threads_before_(at::get_num_threads()) {
    at::set_num_threads(threads);
    EXPECT_EQ(kelm_set_max_batch(2), 0);
    kelm_batch::fix_cores_busy_elsewhere(0.0);
  }
  ~TurnSetting() {
    kelm_batch::fix_cores_busy_elsewhere(std::nullopt);
    at::set_num_threads(threads_before_);
    kelm_set_max_batch(kelm_batch::DEFAULT_MAX_BATCH_ROWS);
  }

 private:
  int threads_before_;
};

// Waits up to 10 s for `done`.
bool becomes_true(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Teams that fit on the cores side by side hold turns at once, and a stage
// beyond them waits for a free slot; a team as large as the cores runs alone.
TEST(ComputeTurns, AsManyStagesHoldTurnsAtOnceAsTheirTeamsFitOnTheCores) {
  const int cores = allowed_cores();
  if (cores < 2) GTEST_SKIP() << "one core: one stage at a time";
  {
    const TurnSetting whole_cores(cores);
    EXPECT_EQ(kelm_batch::turn_slots(), 1);
  }
  const TurnSetting half_cores(cores / 2);
  const int slots = kelm_batch::turn_slots();
  ASSERT_GE(slots, 2);
  std::atomic<int> holding{0};
  std::atomic<bool> done{false}, extra_served{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < slots; ++i) {
    holders.emplace_back([&] {
      const kelm_batch::ComputeTurn turn;
      ++holding;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  EXPECT_TRUE(becomes_true([&] { return holding == slots; })) << holding << " of " << slots;
  std::thread extra([&] {
    const kelm_batch::ComputeTurn turn;
    extra_served = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(extra_served) << "a stage beyond the slots ran";
  done = true;
  for (std::thread& t : holders) t.join();
  extra.join();
  EXPECT_TRUE(extra_served);
}

// A second stage runs only on cores that other processes leave idle.
TEST(ComputeTurns, SlotsCountOnlyTheCoresOtherProcessesLeaveIdle) {
  struct Case { int cores; double busy_elsewhere; int threads; int slots; };
  for (const Case& c : {Case{15, 0.0, 7, 2}, Case{15, 0.4, 7, 2}, Case{15, 7.6, 7, 1},
                        Case{14, 0.3, 7, 2}, Case{14, 0.6, 7, 1}, Case{8, 0.0, 8, 1},
                        Case{4, 9.0, 2, 1}, Case{64, 1.0, 7, 9}})
    EXPECT_EQ(kelm_batch::turn_slots(c.cores, c.busy_elsewhere, c.threads), c.slots)
        << c.cores << " cores, " << c.busy_elsewhere << " busy elsewhere, " << c.threads;
}

// A process spinning beside this one shows as a busy core.
TEST(ComputeTurns, ACoreThatAnotherProcessKeepsBusyIsSeen) {
  const pid_t spinner = fork();
  ASSERT_GE(spinner, 0);
  if (spinner == 0) {
    for (volatile unsigned long spin = 0;; spin = spin + 1) {
    }
  }
  kelm_batch::cores_busy_elsewhere();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kelm_batch::cores_busy_elsewhere();  // the first full interval starts here
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double busy = kelm_batch::cores_busy_elsewhere();
  kill(spinner, SIGKILL);
  waitpid(spinner, nullptr, 0);
  EXPECT_GE(busy, 0.6) << "cores busy elsewhere";
}

// A stage that waits for a turn runs when the holder passes its turn on, not
// after the holder's whole stage.
TEST(ComputeTurns, AStageThatPassesItsTurnOnLetsTheWaitingOneRunFirst) {
  const TurnSetting one_at_a_time(allowed_cores());
  std::vector<std::string> order;       // written only in a turn
  std::thread waiting;
  {
    kelm_batch::ComputeTurn long_stage;
    waiting = std::thread([&] {
      const kelm_batch::ComputeTurn turn;
      order.push_back("waiting stage");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (order.empty() && std::chrono::steady_clock::now() < deadline) long_stage.pass_on();
    order.push_back("rest of the long stage");
  }
  waiting.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiting stage", "rest of the long stage"}));
}

// A stage whose team fills its thread's cores runs one worker on each, and
// the thread has all of them again once its turn ends (new workers start from
// its cores, and it must not stay on one). A smaller team is left to the
// kernel.
TEST(ComputeTurns, ATeamFillingItsCoresRunsOneWorkerOnEachAndGivesThemBack) {
  cpu_set_t allowed;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
  const int cores = CPU_COUNT(&allowed);
  if (cores < 2) GTEST_SKIP() << "one core: no team";
  const int threads_before = at::get_num_threads();
  ASSERT_EQ(kelm_set_max_batch(2), 0);
  for (const int threads : {cores, cores - 1}) {
    if (threads < 2) continue;
    at::set_num_threads(threads);
    std::vector<cpu_set_t> worker_cores(static_cast<size_t>(threads));
    {
      const kelm_batch::ComputeTurn turn;
      at::parallel_for(0, threads, 1, [&](int64_t begin, int64_t) {
        pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), &worker_cores[begin]);
      });
    }
    cpu_set_t after;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &allowed)) << threads << " threads";
    cpu_set_t union_of_workers;
    CPU_ZERO(&union_of_workers);
    for (cpu_set_t& worker : worker_cores) {
      EXPECT_EQ(CPU_COUNT(&worker), threads == cores ? 1 : cores) << threads << " threads";
      CPU_OR(&union_of_workers, &union_of_workers, &worker);
    }
    EXPECT_TRUE(CPU_EQUAL(&union_of_workers, &allowed)) << threads << " threads";
  }
  at::set_num_threads(threads_before);
  kelm_set_max_batch(kelm_batch::DEFAULT_MAX_BATCH_ROWS);
}

// Teams that hold turns side by side leave the choice of cores to the kernel:
// bound to fixed shares, two processes would put their teams on the same
// cores while the others idle.
TEST(ComputeTurns, TeamsSideBySideMayRunOnEveryAllowedCore) {
  const int cores = allowed_cores();
  if (cores < 4) GTEST_SKIP() << "fewer than two teams of two";
  const TurnSetting half_cores(cores / 2);
  const int threads = cores / 2;
  std::vector<std::vector<cpu_set_t>> worker_cores(2, std::vector<cpu_set_t>(threads));
  std::atomic<int> holding{0};
  const auto stage = [&](std::vector<cpu_set_t>& workers) {
    const kelm_batch::ComputeTurn turn;
    ++holding;
    becomes_true([&] { return holding == 2; });  // both teams run at once
    at::parallel_for(0, threads, 1, [&](int64_t begin, int64_t) {
      pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), &workers[begin]);
    });
  };
  std::thread first(stage, std::ref(worker_cores[0]));
  std::thread second(stage, std::ref(worker_cores[1]));
  first.join();
  second.join();
  for (const std::vector<cpu_set_t>& team : worker_cores)
    for (const cpu_set_t& worker : team) EXPECT_EQ(CPU_COUNT(&worker), cores);
}

// Threads of this process.
int process_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)task;
    ++count;
  }
  return count;
}

// Waits up to 10 s for the process to have `expected` threads.
bool threads_become(int expected) {
  return becomes_true([&] { return process_threads() == expected; });
}

// Docked OpenMP workers count among libgomp's threads while their thread
// waits, and past the cores every barrier of the stage that runs then sleeps.
// So a thread whose ATen operation started a team outside a turn lets the
// workers go before it waits for a turn, and when a library call returns.
TEST(ComputeTurns, AWaitingThreadAndAReturningCallKeepNoOpenMPWorkers) {
  const int kTeam = allowed_cores();  // a team filling the cores: one stage at a time
  if (kTeam < 2) GTEST_SKIP() << "one core: no workers";
  const TurnSetting one_at_a_time(kTeam);
  const auto start_a_team = [&] { at::parallel_for(0, kTeam, 1, [](int64_t, int64_t) {}); };
  std::atomic<int> with_team{0};
  std::thread stage;
  {
    const kelm_batch::ComputeTurn held;
    const int base = process_threads();
    stage = std::thread([&] {
      start_a_team();
      with_team = process_threads();
      const kelm_batch::ComputeTurn turn;  // waits for `held`
    });
    while (with_team == 0) std::this_thread::yield();
    EXPECT_EQ(with_team, base + kTeam);  // the stage's thread and its workers
    EXPECT_TRUE(threads_become(base + 1)) << process_threads() - base - 1 << " workers left";
  }
  stage.join();
  std::thread host([&] {
    const int base = process_threads();
    start_a_team();
    EXPECT_EQ(process_threads(), base + kTeam - 1);
    kelm_model_sample_rate();  // any exported call, whether a model is loaded or not
    EXPECT_TRUE(threads_become(base)) << process_threads() - base << " workers left";
  });
  host.join();
}

}  // namespace
