// Turns on the cores for the heavy stages of batched requests. Each stage (a
// batched step, a request's prompt pass, a vocoder window or a whole
// vocoder pass) runs its own OpenMP team over all compute threads; beside
// each other those teams only oversubscribe the cores and wait at each
// other's barriers, which made four concurrent requests slower than one
// after the other. So the stages take turns, first come first served, as
// many at once as their teams fit on the cores: the step thread queues again
// after each step, so every stage waiting then runs before the next step. A
// long stage (a newcomer's prompt pass) passes its turn on between its
// pieces, so running streams wait for a slice of it only.
#pragma once

#include <chrono>

namespace kelm_batch {

// How many stages may hold a turn at once: as many teams of LibTorch's
// thread count as fit side by side on the cores this process may use that
// other processes leave idle (at least one).
int turn_slots();
// The same for `cores` allowed, `busy_elsewhere` of them busy with other
// processes and teams of `threads`.
int turn_slots(int cores, double busy_elsewhere, int threads);

// What a stage does with its thread's OpenMP workers when it gives up its
// turn. libgomp spins at its barriers only while the threads it manages (the
// teams of every thread together) are no more than the cores; beyond that
// every barrier sleeps in the kernel, and the steps took twice as long. So a
// stage lets go of its workers when another thread's stage runs next; they
// start again with its thread's next parallel region (about 4 ms for seven
// threads on a VM, which measured cheaper than keeping the step thread's team
// beside a vocoder's). Only the step thread keeps its own, while every
// waiting stage still finds a slot beside it.
enum class TeamAfterTurn { kRelease, kKeepWhileRoom };

// Holds a turn from construction to destruction when `wanted` (the stage
// belongs to a batched request); does nothing while batching is off (largest
// batch 1), where requests run as before.
class ComputeTurn {
 public:
  explicit ComputeTurn(bool wanted = true, TeamAfterTurn team = TeamAfterTurn::kRelease);
  ~ComputeTurn();
  ComputeTurn(const ComputeTurn&) = delete;
  ComputeTurn& operator=(const ComputeTurn&) = delete;

  // Between the pieces of a long stage: when other stages wait for a turn and
  // this one has held it for a slice, lets them run first and then holds a
  // turn again, so that the steps of running streams do not wait for all of
  // the stage.
  void pass_on();

 private:
  // Waits for a turn and binds the team where it fills the cores.
  void take();
  void give();

  bool held_;
  TeamAfterTurn team_;
  std::chrono::steady_clock::time_point taken_;
};

// Lets the calling thread's OpenMP workers go while batching is on. Docked
// workers count among libgomp's threads while their thread waits (for a turn,
// for its steps' results, for its host's next call), and past the cores every
// barrier of the stage that runs then sleeps in the kernel: a thread that ran
// one ATen operation outside a turn (a text embedding, a copy at loading) had
// made every barrier of every later stage sleep.
void release_idle_team();

// Releases the calling thread's idle team when it goes out of scope: the
// exported functions that use the model hold one, so that a host thread goes
// back to its own work without docked workers.
struct IdleTeamRelease {
  IdleTeamRelease() = default;
  IdleTeamRelease(const IdleTeamRelease&) = delete;
  IdleTeamRelease& operator=(const IdleTeamRelease&) = delete;
  ~IdleTeamRelease() { release_idle_team(); }
};

}  // namespace kelm_batch
