// The one worker-pool type: a fixed number of threads running queued tasks in the order they
// were submitted. The request pool keeps its threads ready and its queue unbounded; background
// pools bound their queue, so a burst cannot grow memory without end, and start their threads
// only when work arrives. A full bounded queue either refuses the task or, for work that must
// not be lost (notification deliveries), makes the submitter wait for room.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
    bool startOnDemand = false;  // threads start with the first tasks instead of at once
    bool waitForRoom = false;    // a full queue makes Submit wait instead of refusing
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

 private:
  void startThread();
  void loop();

  const Options options_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;  // signalled when a task leaves the queue or the pool stops
  std::deque<Task> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace platform
