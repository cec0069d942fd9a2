// Gives the allocator's free memory back to the system once a burst of work is over. Under
// load the allocator keeps what requests freed for the next ones, which is what keeps it fast
// (memory handed back costs a page fault per page when taken again); kept once the load is
// gone, it is only resident memory that nothing uses.
#pragma once

#include <atomic>

namespace platform {

class IdleRelease {
 public:
  // Marks work done since the last tick. Cheap enough for every request: it writes only once
  // per tick.
  void Touch() {
    if (!busy_.load(std::memory_order_relaxed)) busy_.store(true, std::memory_order_relaxed);
  }

  // Called at a fixed interval from one thread: true once, for the first interval without work
  // after one with work, when the caller should call ReleaseFreeMemory.
  bool Tick();

 private:
  std::atomic<bool> busy_{false};
  bool sawWork_ = false;
};

// Returns the allocator's free pages to the system. Takes a few milliseconds: for a thread
// that may wait.
void ReleaseFreeMemory();

}  // namespace platform
