// The one worker-pool type: up to a fixed number of threads running queued tasks in the order
// they were submitted. Threads start as work needs them, up to the bound: a pool keeps `warm`
// of them (started with it unless startOnDemand) and the rest end once they have waited
// idleExit without a task, so an idle process holds few threads. The request pool keeps its
// queue unbounded and lets only a few of its threads take tasks at once: under load a thread
// that finishes a task takes the next one without sleeping, and no submit has to wake a thread
// for it. A task that has run for longer than stallAfter (a handler waiting on something slow)
// stops counting, so another thread takes its place. Background pools bound their queue, so a
// burst cannot grow memory without end. A full bounded queue either refuses the task or, for
// work that must not be lost (notification deliveries), makes the submitter wait for room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  struct Options {
    std::size_t threads = 1;
    std::size_t capacity = 0;    // queued tasks at most; 0 is no bound
    bool startOnDemand = false;  // no thread before the first task, not even the warm ones
    bool waitForRoom = false;    // a full queue makes Submit wait instead of refusing
    // Threads that run tasks at once, not counting those running one for longer than
    // stallAfter; 0 for all of them.
    std::size_t awake = 0;
    std::chrono::milliseconds stallAfter{5};
    // Threads kept while idle (all of them unless set); the others end after idleExit without
    // a task and start again when work waits for them.
    std::size_t warm = std::numeric_limits<std::size_t>::max();
    std::chrono::milliseconds idleExit{std::chrono::seconds(10)};
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task. A full queue refuses it, or with waitForRoom blocks until a thread takes a
  // task. False, and the task dropped unrun, when refused or when the pool is shut down.
  bool Submit(Task task);
  // Lets running tasks finish, drops queued ones and joins the threads. Idempotent.
  void Shutdown();
  // Threads running now (started and not yet ended).
  std::size_t Threads();

 private:
  enum class Wake { Take, Stop, Retire };

  // Called with mutex_ held.
  void startThread();
  void grow();
  std::size_t wantedIdle() const;
  bool mayTake() const;
  Wake waitForTask(std::unique_lock<std::mutex>& lock);
  void countStalled(std::int64_t now);
  void retire(std::size_t index);

  void loop(std::size_t index);

  const Options options_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;  // signalled when a task leaves the queue or the pool stops
  std::deque<Task> queue_;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;       // threads started that have not yet looked at the queue
  std::size_t live_ = 0;           // threads started and not ended
  std::size_t running_ = 0;        // threads running a task
  std::size_t stalled_ = 0;        // of those, running one for longer than stallAfter
  // Per slot, one for each thread the pool may have: when its task began (steady ns), 0 if
  // idle or free; whether a thread holds it; its thread.
  std::vector<std::int64_t> since_;
  std::vector<bool> held_;
  bool watching_ = false;          // an idle thread watches a waiting queue for stalls
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
  std::jthread retired_;  // the last thread that ended, joined when the next one does
};

}  // namespace platform
