#include "gpt_decoder/busy_cores.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

namespace kelm_batch {

namespace {

// Long enough for /proc/stat's ticks (100 per second and core) to say a
// fraction of a core, short enough to follow requests coming and going.
constexpr std::chrono::milliseconds SAMPLE_EVERY{250};

// Busy seconds since boot of the CPUs in `cpus`, every process together:
// every state but idle, waiting for I/O and time the hypervisor took (which
// this process's own CPU time does not count either). False when unreadable.
bool busy_seconds(const cpu_set_t& cpus, double* seconds) {
  std::ifstream stat("/proc/stat");
  static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  unsigned long long ticks = 0;
  bool found = false;
  for (std::string line; std::getline(stat, line);) {
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || !std::isdigit(line[3])) continue;
    int cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice,
                    &system, &idle, &iowait, &irq, &softirq) != 8)
      continue;
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus)) continue;
    ticks += user + nice + system + irq + softirq;
    found = true;
  }
  *seconds = static_cast<double>(ticks) / ticks_per_second;
  return found && ticks_per_second > 0;
}

double own_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

class BusyCores {
 public:
  double get() {
    const double fixed = fixed_.load();
    if (fixed >= 0) return fixed;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) sample_if_due();
    return busy_elsewhere_.load();
  }
  void fix(std::optional<double> cores) { fixed_ = cores ? *cores : -1.0; }

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    double busy = 0;  // all processes, the cores of this process's affinity
    double own = 0;   // this process
  };

  // Under the lock. The CPUs are those of the first caller, at its first
  // turn (before any team was bound to single cores).
  void sample_if_due() {
    const auto now = std::chrono::steady_clock::now();
    if (have_last_ && now - last_.at < SAMPLE_EVERY) return;
    if (!have_last_ && pthread_getaffinity_np(pthread_self(), sizeof cpus_, &cpus_) != 0) return;
    Sample sample{now, 0, own_cpu_seconds()};
    if (!busy_seconds(cpus_, &sample.busy)) return;
    if (have_last_) {
      const double wall = std::chrono::duration<double>(now - last_.at).count();
      const double others = (sample.busy - last_.busy) - (sample.own - last_.own);
      busy_elsewhere_ = others > 0 ? others / wall : 0.0;
    }
    last_ = sample;
    have_last_ = true;
  }

  std::mutex mutex_;
  std::atomic<double> busy_elsewhere_{0.0};
  std::atomic<double> fixed_{-1.0};
  bool have_last_ = false;
  Sample last_;
  cpu_set_t cpus_;
};

BusyCores& busy_cores() {
  static BusyCores* cores = new BusyCores;  // never destroyed, like the step thread
  return *cores;
}

}  // namespace

double cores_busy_elsewhere() { return busy_cores().get(); }

void fix_cores_busy_elsewhere(std::optional<double> cores) { busy_cores().fix(cores); }

}  // namespace kelm_batch
