// The wall clock that session stamps, sliding expiry and one-time codes read. Tests shift it
// to play hours or days ahead without waiting; the product never does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvalis::utils {

namespace clockdetail {
inline std::atomic<std::int64_t> offsetSeconds{0};
}  // namespace clockdetail

// Seconds since the Unix epoch.
inline std::int64_t Now() {
  const auto real = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return real + clockdetail::offsetSeconds.load(std::memory_order_relaxed);
}

// Test-only: Now() runs this many seconds ahead of the real clock (0 restores it).
inline void SetClockOffsetForTests(std::int64_t seconds) {
  clockdetail::offsetSeconds.store(seconds, std::memory_order_relaxed);
}

}  // namespace orvalis::utils
