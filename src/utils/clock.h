// The one clock of the server: store timestamps, today's date, sliding session expiry, share
// expiry and one-time codes all read it. Tests shift or freeze it to play hours or days ahead
// without waiting; the product never does. Logs, HTTP Date headers and S3 signatures keep the
// real clock, since they must agree with the outside world.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace orvalis::utils {

namespace clockdetail {
inline constexpr std::int64_t kRunning = std::numeric_limits<std::int64_t>::min();
inline std::atomic<std::int64_t> offsetSeconds{0};
inline std::atomic<std::int64_t> frozenAt{kRunning};
}  // namespace clockdetail

// Seconds since the Unix epoch.
inline std::int64_t Now() {
  const std::int64_t frozen = clockdetail::frozenAt.load(std::memory_order_relaxed);
  if (frozen != clockdetail::kRunning) {
    return frozen;
  }
  const auto real = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return real + clockdetail::offsetSeconds.load(std::memory_order_relaxed);
}

// Test-only: Now() runs this many seconds ahead of the real clock (0 restores it, and also
// ends a freeze).
inline void SetClockOffsetForTests(std::int64_t seconds) {
  clockdetail::offsetSeconds.store(seconds, std::memory_order_relaxed);
  clockdetail::frozenAt.store(clockdetail::kRunning, std::memory_order_relaxed);
}

// Test-only: Now() gives exactly this instant until the next call of either hook, so an
// assertion on a stored time cannot straddle a second boundary.
inline void FreezeClockForTests(std::int64_t unixSeconds) {
  clockdetail::frozenAt.store(unixSeconds, std::memory_order_relaxed);
}

}  // namespace orvalis::utils
