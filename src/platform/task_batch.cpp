#include "platform/task_batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform {
namespace {

// Shared by the caller and its helpers; a helper that comes late finds nothing left to take and
// only drops its reference.
struct Batch {
  explicit Batch(std::vector<BatchTask> t) : tasks(std::move(t)) {}
  std::vector<BatchTask> tasks;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;
};

void drain(Batch& b) {
  for (;;) {
    const std::size_t i = b.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= b.tasks.size()) return;
    try {
      b.tasks[i]();
    } catch (...) {  // NOLINT(bugprone-empty-catch): its result simply stays unset
    }
    {
      const std::lock_guard lock(b.mutex);
      ++b.done;
    }
    b.finished.notify_all();
  }
}

}  // namespace

void TaskBatchRunner::Run(std::vector<BatchTask> tasks) const {
  if (tasks.empty()) return;
  auto batch = std::make_shared<Batch>(std::move(tasks));
  const std::size_t n = batch->tasks.size();
  if (helpers_ != nullptr) {
    const std::size_t wanted = std::min(helpersPerBatch_, n - 1);
    for (std::size_t k = 0; k < wanted; ++k) {
      // A refused helper is no loss: the caller runs its share.
      if (!helpers_->Submit([batch] { drain(*batch); })) break;
    }
  }
  drain(*batch);
  std::unique_lock lock(batch->mutex);
  batch->finished.wait(lock, [&] { return batch->done == n; });
}

}  // namespace platform
