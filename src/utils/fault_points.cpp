/*
 * Holds one test-installed predicate behind a mutex; an atomic flag lets Hit skip the lock while
 * none is set.
 */
#include "utils/fault_points.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace orvalis::faults {
namespace {

std::atomic<bool> armed{false};
std::mutex mutex;
std::function<bool(std::string_view)> chosen;

}  // namespace

bool Hit(std::string_view point) {
  if (!armed.load(std::memory_order_acquire)) return false;
  const std::lock_guard lock(mutex);
  return chosen && chosen(point);
}

void SetForTests(std::function<bool(std::string_view point)> stopAt) {
  const std::lock_guard lock(mutex);
  chosen = std::move(stopAt);
  // An empty function disarms, so Hit returns false at the load.
  armed.store(static_cast<bool>(chosen), std::memory_order_release);
}

}  // namespace orvalis::faults
