// A fixed pool of threads that run blocking request handlers, so the I/O threads never wait on
// MySQL, Redis or the disk. Tasks run in the order submitted; the queue has no bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; after Shutdown the task is dropped unrun.
  void Submit(Task task);
  // Lets running tasks finish, drops queued ones and joins the threads. Idempotent.
  void Shutdown();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace platform::http
