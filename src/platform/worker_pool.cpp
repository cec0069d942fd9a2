#include "platform/worker_pool.h"

namespace platform {

WorkerPool::WorkerPool(Options options) : options_(options) {
  threads_.reserve(options_.threads);
  if (!options_.startOnDemand) {
    const std::lock_guard lock(mutex_);
    while (threads_.size() < options_.threads) {
      startThread();
    }
  }
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(Task task) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ || (options_.capacity != 0 && queue_.size() >= options_.capacity)) {
      return false;
    }
    queue_.push_back(std::move(task));
    if (threads_.size() < options_.threads && idle_ == 0) {
      startThread();
    }
  }
  ready_.notify_one();
  return true;
}

void WorkerPool::Shutdown() {
  std::deque<Task> dropped;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  // No thread starts once stopping_ is set, so threads_ no longer changes.
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
      t.join();
    }
  }
  // Dropped tasks are destroyed here, outside the lock: they may own connections.
}

// Called with mutex_ held.
void WorkerPool::startThread() {
  threads_.emplace_back([this] { loop(); });
}

void WorkerPool::loop() {
  while (true) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) {
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace platform
