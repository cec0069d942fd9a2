/*
 * Runs the callback on its own thread, waiting one period after each run ends, until the
 * destructor sets the stop flag and joins the thread.
 */
#include "platform/periodic_task.h"

#include <utility>

namespace platform {

PeriodicTask::PeriodicTask(std::chrono::milliseconds every, std::function<void()> run)
    : every_(every), run_(std::move(run)), thread_([this] { loop(); }) {}

PeriodicTask::~PeriodicTask() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PeriodicTask::loop() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, every_, [this] { return stopping_; })) {
    // The lock is released during the run so the destructor can set the flag; the predicate then
    // ends the loop before another run.
    lock.unlock();
    run_();
    lock.lock();
  }
}

}  // namespace platform
