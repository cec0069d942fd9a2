#include "platform/worker_pool.h"

#include <algorithm>

namespace platform {

WorkerPool::WorkerPool(Options options) : options_(options) {
  threads_.reserve(options_.threads);
  since_.reserve(options_.threads);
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
    std::unique_lock lock(mutex_);
    const bool bounded = options_.capacity != 0;
    if (bounded && options_.waitForRoom) {
      room_.wait(lock, [this] { return stopping_ || queue_.size() < options_.capacity; });
    }
    if (stopping_ || (bounded && queue_.size() >= options_.capacity)) {
      return false;
    }
    queue_.push_back(std::move(task));
    if (threads_.size() < options_.threads && idle_ == 0) {
      startThread();
    }
    if (!mayTake()) {
      // A thread that finishes its task takes it, or the watcher adds one when those stall.
      // Idle threads that went to sleep on an empty queue watch nothing: wake one to watch.
      if (watching_ || idle_ == 0 || options_.awake == 0) return true;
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
  room_.notify_all();
  // No thread starts once stopping_ is set, so threads_ no longer changes.
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
      t.join();
    }
  }
  // Dropped tasks are destroyed here, outside the lock: they may own connections.
}

namespace {
std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Called with mutex_ held.
void WorkerPool::startThread() {
  const std::size_t index = threads_.size();
  since_.push_back(0);
  threads_.emplace_back([this, index] { loop(index); });
}

bool WorkerPool::mayTake() const {
  return !queue_.empty() &&
         (options_.awake == 0 || running_ - std::min(stalled_, running_) < options_.awake);
}

void WorkerPool::countStalled(std::int64_t now) {
  const auto after = std::chrono::nanoseconds(options_.stallAfter).count();
  stalled_ = 0;
  for (const std::int64_t began : since_) {
    if (began != 0 && now - began >= after) ++stalled_;
  }
}

// Waits until this thread may take the queue's first task; false when the pool stops. While
// tasks wait, one idle thread at a time looks again every stallAfter for tasks that stalled.
bool WorkerPool::waitForTask(std::unique_lock<std::mutex>& lock) {
  while (!stopping_ && !mayTake()) {
    if (queue_.empty() || watching_ || options_.awake == 0) {
      ready_.wait(lock);
      continue;
    }
    watching_ = true;
    ready_.wait_for(lock, options_.stallAfter);
    watching_ = false;
    countStalled(steadyNow());
    if (mayTake() && queue_.size() > 1) ready_.notify_one();  // the next idle thread watches on
  }
  return !stopping_;
}

void WorkerPool::loop(std::size_t index) {
  const auto after = std::chrono::nanoseconds(options_.stallAfter).count();
  bool ran = false;
  while (true) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      if (ran) {
        --running_;
        if (steadyNow() - since_[index] >= after && stalled_ > 0) --stalled_;
        since_[index] = 0;
      }
      ++idle_;
      const bool take = waitForTask(lock);
      --idle_;
      if (!take) {
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      since_[index] = steadyNow();
      ran = true;
    }
    room_.notify_one();
    task();
  }
}

}  // namespace platform
