/*
 * Turns the touched flag into one true per quiet tick after a busy one, and trims the allocator.
 */
#include "platform/memory_release.h"

#include <malloc.h>

namespace platform {

bool IdleRelease::Tick() {
  if (busy_.exchange(false, std::memory_order_relaxed)) {
    sawWork_ = true;
    return false;
  }
  const bool release = sawWork_;
  sawWork_ = false;
  return release;
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace platform
