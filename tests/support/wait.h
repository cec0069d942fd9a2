// Waiting for what a server or a thread does in the background: a bound, not a speed check.
#pragma once

#include <chrono>
#include <thread>

namespace orvalis::testing {

// Asks `done` every `step` until it holds or `limit` has passed; whether it held at the last ask.
template <typename Predicate>
bool WaitUntil(Predicate&& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace orvalis::testing
