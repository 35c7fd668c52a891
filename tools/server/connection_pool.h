// The threads that serve connections: one per connection being served, made
// on demand up to a cap, ended after a while without work. Beyond it accepted connections wait for a thread, and
// the pool says so through a descriptor that idle keep-alive connections
// watch, so that they give their threads up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <httplib.h>

class ConnectionPool : public httplib::TaskQueue {
 public:
  // `crowded_fd`: an eventfd, readable while a connection waits for a thread.
  ConnectionPool(size_t max_threads, int crowded_fd);
  ~ConnectionPool() override;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void enqueue(std::function<void()> job) override;
  void shutdown() override;

 private:
  void work();
  void mark_crowded(bool crowded);  // with mutex_ held

  const size_t max_threads_;
  const int crowded_fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;  // a thread ended
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_threads_ = 0;
  bool crowded_ = false;
  bool shutting_down_ = false;
};
