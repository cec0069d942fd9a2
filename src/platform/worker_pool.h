// The one worker-pool type: a fixed number of threads running queued tasks in the order they
// were submitted. The request pool keeps its threads ready and its queue unbounded; background
// pools bound their queue, so a burst can neither block its submitter nor grow memory without
// end, and start their threads only when work arrives.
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
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task without waiting. False, and the task dropped unrun, when the queue is full
  // or the pool is shut down.
  bool Submit(Task task);
  // Lets running tasks finish, drops queued ones and joins the threads. Idempotent.
  void Shutdown();

 private:
  void startThread();
  void loop();

  const Options options_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace platform
