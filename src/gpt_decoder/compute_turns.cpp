#include "gpt_decoder/compute_turns.h"

#include <ATen/Parallel.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "gpt_decoder/busy_cores.h"
#include "gpt_decoder/step_batcher.h"

namespace kelm_batch {

namespace {

// Least time a long stage holds its turn before it lets waiting stages run:
// running streams then wait at most about this long for a step, while a
// newcomer's prompt pass is not stretched over one step per layer (which
// delayed its first audio by more than the pauses it saved).
constexpr std::chrono::milliseconds PASS_ON_AFTER{100};

// Each stage's team is new (the workers of the last one were let go), and
// the kernel placed new workers on the cores unevenly: beside a busy core's
// second worker, every barrier of a pass waited, and a stream's first pass of
// 32 frames took 60 to 350 ms where a kept team took 50 to 70. So a stage
// binds its team's workers, one to each core its thread may run on (as
// OMP_PROC_BIND=close with a place per core, which made every pass steady),
// and its own thread back to all of them when it lets the workers go. Only a
// team as large as those cores is bound: a smaller one leaves the choice of
// cores to the kernel, which sees the other processes. (Teams bound to fixed
// shares of the cores put two processes' teams on the same cores while the
// others idled: two syntheses at once took ten times as long.)
class TeamBinding {
 public:
  // Once per team: the step thread takes a turn for every step.
  void bind() {
    if (decided_) return;
    decided_ = true;
    if (pthread_getaffinity_np(pthread_self(), sizeof allowed_, &allowed_) != 0) return;
    std::vector<int> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed_)) cores.push_back(cpu);
    const int threads = at::get_num_threads();
    if (threads < 2 || threads != static_cast<int>(cores.size())) return;
    bound_ = true;
#pragma omp parallel num_threads(threads)
    {
      cpu_set_t core;
      CPU_ZERO(&core);
      CPU_SET(cores[static_cast<size_t>(omp_get_thread_num())], &core);
      pthread_setaffinity_np(pthread_self(), sizeof core, &core);
    }
  }
  // After the workers were let go: new ones start from this thread's cores.
  void unbind() {
    decided_ = false;
    if (!bound_) return;
    bound_ = false;
    pthread_setaffinity_np(pthread_self(), sizeof allowed_, &allowed_);
  }

 private:
  bool decided_ = false;  // for this thread's current team
  bool bound_ = false;
  cpu_set_t allowed_;
};

thread_local TeamBinding team_binding;

// The cores this process may use, as its first turn finds them (before any
// team was bound to single cores).
int allowed_cores() {
  cpu_set_t allowed;
  if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return 1;
  return CPU_COUNT(&allowed);
}

// A ticket queue: turns are served in the order they were asked for, to as
// many holders at once as the slots allow. A stage that kept its thread's
// workers after its turn (the step thread, while every waiting stage found a
// slot beside them) holds a slot with them: docked beside more teams than the
// cores hold, they put libgomp's threads past the cores, where every barrier
// sleeps, and a vocoder pass that came just after a step took twice as long.
// So a turn is not served while a kept team fills the last slot, and the
// keeper lets go of it when it finds another stage before it.
class TurnQueue {
 public:
  // A thread that must wait lets its own workers go first, kept or not.
  void take() {
    const int slots = turn_slots();
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    const auto served = [&] { return admitted_ == ticket && has_room(slots); };
    if (!served()) {
      lock.unlock();
      release_kept_team();
      lock.lock();
    }
    served_.wait(lock, served);
    ++admitted_;
    ++holders_;
    if (keeps_team_) keeper_holds_ = true;
    lock.unlock();
    served_.notify_all();  // the next ticket may find room too
  }
  bool others_waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_ticket_ > admitted_;
  }
  // On a holder's thread: whether its workers may stay docked after its turn,
  // every stage waiting now still finding a slot beside them.
  bool room_to_keep_team() {
    const int slots = turn_slots();
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int64_t>(next_ticket_ - admitted_) + holders_ <= slots;
  }
  // Ends the holder's turn; `keep_team`: its workers stay docked.
  void give(bool keep_team) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --holders_;
      if (keeps_team_) keeper_holds_ = false;
      if (keep_team) kept_team_ = keeps_team_ = true;
    }
    served_.notify_all();
  }
  // On the keeper's thread: lets its workers go (at once if none are kept).
  void release_kept_team() {
    omp_pause_resource_all(omp_pause_soft);
    team_binding.unbind();
    if (!keeps_team_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kept_team_ = keeps_team_ = keeper_holds_ = false;
    }
    served_.notify_all();
  }

 private:
  // Whether the calling thread may start its stage now: a slot is free, the
  // kept team counting as one while it is docked (the keeper's own stage
  // takes it up again).
  bool has_room(int slots) const {
    if (keeps_team_) return holders_ < slots;
    const int docked = kept_team_ && !keeper_holds_ ? 1 : 0;
    return holders_ + docked < slots;
  }

  std::mutex mutex_;
  std::condition_variable served_;
  uint64_t next_ticket_ = 0;
  uint64_t admitted_ = 0;  // tickets served so far
  int holders_ = 0;
  bool kept_team_ = false;
  bool keeper_holds_ = false;
  // Whether this thread is the one whose workers are kept.
  static thread_local bool keeps_team_;
};

thread_local bool TurnQueue::keeps_team_ = false;

TurnQueue& turns() {
  static TurnQueue* queue = new TurnQueue;  // never destroyed, like the step thread
  return *queue;
}

}  // namespace

// One where a team fills the cores; on a machine with twice the cores of a
// team (LibTorch's default on a large machine) two stages run at once, so
// that the cores one team leaves free do not sit idle while requests wait,
// unless other processes keep them busy.
int turn_slots() {
  static const int cores = allowed_cores();
  return turn_slots(cores, cores_busy_elsewhere(), at::get_num_threads());
}

int turn_slots(int cores, double busy_elsewhere, int threads) {
  const long idle = std::lround(static_cast<double>(cores) - busy_elsewhere);
  return static_cast<int>(std::max(1L, idle / std::max(1, threads)));
}

ComputeTurn::ComputeTurn(bool wanted, TeamAfterTurn team)
    : held_(wanted && max_batch_rows() > 1), team_(team) {
  if (held_) take();
  taken_ = std::chrono::steady_clock::now();
}

void ComputeTurn::take() {
  turns().take();
  team_binding.bind();
}

void ComputeTurn::pass_on() {
  if (!held_ || std::chrono::steady_clock::now() - taken_ < PASS_ON_AFTER ||
      !turns().others_waiting())
    return;
  give();
  take();
  taken_ = std::chrono::steady_clock::now();
}

void ComputeTurn::give() {
  const bool keep = team_ == TeamAfterTurn::kKeepWhileRoom && turns().room_to_keep_team();
  if (!keep) turns().release_kept_team();
  turns().give(keep);
}

void release_idle_team() {
  if (max_batch_rows() > 1) turns().release_kept_team();
}

ComputeTurn::~ComputeTurn() {
  if (held_) give();
}

}  // namespace kelm_batch
