/*
 * Runs queued jobs on detached threads that are started on demand and end when idle. enqueue()
 * either wakes an idle thread, starts one, or raises the crowded signal when the cap is reached;
 * work() lowers the signal once the queue is empty. One mutex guards the queue, the counters and
 * the flags, and is released while a job runs.
 */
#include "server/connection_pool.h"

#include <sys/eventfd.h>

#include <chrono>
#include <thread>

namespace {

// A thread without a connection for this long ends (so that a burst of
// connections does not leave its threads behind).
constexpr auto THREAD_IDLE_LIMIT = std::chrono::seconds(10);

}  // namespace

ConnectionPool::ConnectionPool(size_t max_threads, int crowded_fd)
    : max_threads_(max_threads), crowded_fd_(crowded_fd) {}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::enqueue(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(std::move(job));
  // jobs_ already holds the new job. A woken thread counts as idle until it gets the mutex, so the
  // count is compared with the queue length: one idle thread and two jobs still call for another
  // thread.
  if (idle_threads_ >= jobs_.size()) {
    wake_.notify_one();
  } else if (threads_ < max_threads_) {
    // Counted before the thread runs, so shutdown() cannot see zero while one is starting.
    ++threads_;
    std::thread([this] { work(); }).detach();
  } else {
    mark_crowded(true);
  }
}

void ConnectionPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutting_down_) return;
    shutting_down_ = true;
  }
  wake_.notify_all();
  std::unique_lock<std::mutex> lock(mutex_);
  // The threads are detached, so this wait takes the place of joining them.
  ended_.wait(lock, [this] { return threads_ == 0; });
}

void ConnectionPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_threads_;
    const bool woken = wake_.wait_for(lock, THREAD_IDLE_LIMIT,
                                      [this] { return !jobs_.empty() || shutting_down_; });
    --idle_threads_;
    // Jobs still queued at shutdown are run before the thread ends.
    if (!woken || jobs_.empty()) break;  // idle too long, or shutting down with nothing to serve
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    if (jobs_.empty()) mark_crowded(false);
    lock.unlock();
    job();
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

void ConnectionPool::mark_crowded(bool crowded) {
  // Acting only on changes keeps the eventfd counter at 0 or 1, so writes and reads stay paired.
  if (crowded == crowded_) return;
  crowded_ = crowded;
  eventfd_t value = 0;
  if (crowded) {
    eventfd_write(crowded_fd_, 1);
  } else {
    eventfd_read(crowded_fd_, &value);
  }
}
