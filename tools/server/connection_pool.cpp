#include "server/connection_pool.h"

#include <sys/eventfd.h>

ConnectionPool::ConnectionPool(size_t max_threads, int crowded_fd)
    : max_threads_(max_threads), crowded_fd_(crowded_fd) {}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::enqueue(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_threads_ >= jobs_.size()) {
    wake_.notify_one();
  } else if (threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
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
  for (std::thread& thread : threads_) thread.join();
}

void ConnectionPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_threads_;
    wake_.wait(lock, [this] { return !jobs_.empty() || shutting_down_; });
    --idle_threads_;
    if (jobs_.empty()) return;  // shutting down with nothing left to serve
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    if (jobs_.empty()) mark_crowded(false);
    lock.unlock();
    job();
    lock.lock();
  }
}

void ConnectionPool::mark_crowded(bool crowded) {
  if (crowded == crowded_) return;
  crowded_ = crowded;
  eventfd_t value = 0;
  if (crowded) {
    eventfd_write(crowded_fd_, 1);
  } else {
    eventfd_read(crowded_fd_, &value);
  }
}
