/*
 * Runs tasks on a fixed set of threads that take them in order from one queue guarded by a mutex.
 * Submit appends under the lock and wakes one thread. Shutdown sets the stop flag and takes the
 * pending tasks away in the same lock, so they never run, then wakes and joins every thread.
 */
#include "platform/http/worker_pool.h"

namespace platform::http {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { loop(); });
  }
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Submit(Task task) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::Shutdown() {
  std::deque<Task> dropped;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  for (auto& t : threads_) {
    // A task that calls Shutdown is on a pool thread, which cannot join itself.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
      t.join();
    }
  }
  // Dropped tasks are destroyed here, outside the lock: they may own connections.
}

void WorkerPool::loop() {
  while (true) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The queue is already empty once stopping_ is seen, since Shutdown empties it under the
      // same lock.
      if (stopping_) {
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace platform::http
