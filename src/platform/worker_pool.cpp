#include "platform/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace platform {

WorkerPool::WorkerPool(Options options)
    : options_(options),
      since_(options_.threads, 0),
      held_(options_.threads, false),
      threads_(options_.threads) {
  if (!options_.startOnDemand) {
    const std::lock_guard lock(mutex_);
    while (live_ < std::min(options_.warm, options_.threads)) {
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
      // A full queue has a thread on it: grow() started one for its first task and none ends
      // while tasks wait, so the room comes.
      room_.wait(lock, [this] { return stopping_ || queue_.size() < options_.capacity; });
    }
    if (stopping_ || (bounded && queue_.size() >= options_.capacity)) {
      return false;
    }
    queue_.push_back(std::move(task));
    try {
      grow();
    } catch (const std::system_error&) {
      // No thread could start: with none at all the task would never run.
      if (live_ == 0) {
        queue_.pop_back();
        throw;
      }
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
  // No thread starts or retires once stopping_ is set, so threads_ no longer changes.
  const auto join = [](std::jthread& t) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  };
  for (auto& t : threads_) join(t);
  join(retired_);
  // Dropped tasks are destroyed here, outside the lock: they may own connections.
}

std::size_t WorkerPool::Threads() {
  const std::lock_guard lock(mutex_);
  return live_;
}

namespace {
std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Called with mutex_ held, and live_ below the bound.
void WorkerPool::startThread() {
  const auto free = std::find(held_.begin(), held_.end(), false);
  const auto index = static_cast<std::size_t>(free - held_.begin());
  threads_[index] = std::jthread([this, index] { loop(index); });
  held_[index] = true;
  since_[index] = 0;
  ++live_;
  ++starting_;
}

// The idle threads the queue needs: one for each task that may be taken now, and with awake
// threads, at least one to watch waiting tasks for stalls.
std::size_t WorkerPool::wantedIdle() const {
  if (queue_.empty()) return 0;
  std::size_t takers = queue_.size();
  if (options_.awake != 0) {
    const std::size_t busy = running_ - std::min(stalled_, running_);
    takers = std::min(takers, options_.awake > busy ? options_.awake - busy : 0);
    takers = std::max<std::size_t>(takers, 1);
  }
  return takers;
}

// Starts the threads waiting tasks need, within the bound; threads still starting count as idle.
void WorkerPool::grow() {
  while (!stopping_ && live_ < options_.threads && idle_ + starting_ < wantedIdle()) {
    startThread();
  }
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

// Waits until this thread may take the queue's first task. While tasks wait, one idle thread
// at a time looks again every stallAfter for tasks that stalled. A thread past the warm ones
// that has had nothing to take for idleExit retires.
WorkerPool::Wake WorkerPool::waitForTask(std::unique_lock<std::mutex>& lock) {
  auto idleSince = std::chrono::steady_clock::now();
  while (!stopping_ && !mayTake()) {
    if (!queue_.empty() && !watching_ && options_.awake != 0) {
      watching_ = true;
      ready_.wait_for(lock, options_.stallAfter);
      watching_ = false;
      countStalled(steadyNow());
      if (mayTake() && queue_.size() > 1) ready_.notify_one();  // the next idle thread watches on
      idleSince = std::chrono::steady_clock::now();
      continue;
    }
    if (live_ <= options_.warm) {
      ready_.wait(lock);
      continue;
    }
    const auto retireAt = idleSince + options_.idleExit;
    if (ready_.wait_until(lock, retireAt) == std::cv_status::timeout && queue_.empty() &&
        !stopping_ && live_ > options_.warm) {
      return Wake::Retire;
    }
  }
  return stopping_ ? Wake::Stop : Wake::Take;
}

// Called with mutex_ held by the thread of slot index, which returns right after. An ended
// thread keeps its stack (8 MiB of address space, its used pages resident) until it is joined,
// so the one that retired before is joined now: it let go of the lock before this one could
// take it, so the join waits at most for its return. One ended thread is left per pool.
void WorkerPool::retire(std::size_t index) {
  if (retired_.joinable()) retired_.join();
  retired_ = std::move(threads_[index]);
  held_[index] = false;
  --live_;
}

void WorkerPool::loop(std::size_t index) {
  const auto after = std::chrono::nanoseconds(options_.stallAfter).count();
  bool ran = false;
  bool first = true;
  while (true) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      if (first) {
        --starting_;  // idle from here on, in the same hold of the lock
        first = false;
      }
      if (ran) {
        --running_;
        if (steadyNow() - since_[index] >= after && stalled_ > 0) --stalled_;
        since_[index] = 0;
      }
      ++idle_;
      const Wake wake = waitForTask(lock);
      --idle_;
      if (wake == Wake::Stop) return;
      if (wake == Wake::Retire) {
        retire(index);
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      since_[index] = steadyNow();
      ran = true;
      // Tasks still waiting with no idle thread left get one; a failed start leaves them to
      // the threads there are.
      try {
        grow();
      } catch (const std::system_error&) {
      }
    }
    room_.notify_one();
    task();
  }
}

}  // namespace platform
