// A batch of independent tasks run at once, returning when every one has finished. Helper
// threads of a shared pool take tasks beside the caller, and the caller runs whatever no helper
// has taken, so a batch always finishes: a busy or full pool only makes it more serial, and a
// task may run a batch of its own without any thread waiting on work that nobody runs. Nothing
// is held while waiting, so tasks that each take one pooled connection at a time cannot
// deadlock the connection pool either.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/worker_pool.h"

namespace platform {

using BatchTask = std::move_only_function<void()>;

class TaskBatchRunner {
 public:
  // Up to `helpersPerBatch` threads of `helpers` join each batch; a null pool runs every batch
  // on its caller alone.
  TaskBatchRunner(WorkerPool* helpers, std::size_t helpersPerBatch)
      : helpers_(helpers), helpersPerBatch_(helpersPerBatch) {}

  // Runs every task and returns when all have finished. A task that throws counts as finished;
  // what it was to produce stays as it was before it ran.
  void Run(std::vector<BatchTask> tasks) const;

 private:
  WorkerPool* helpers_;
  std::size_t helpersPerBatch_;
};

}  // namespace platform
