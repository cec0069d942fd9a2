// Counts that every server process on one Redis shares, so that a balancer spreading requests
// over several processes grants no more than one process would: the failed attempts of the
// sign-in and link-password throttle, and the places each user holds under a per-user cap.
// Implemented by redisCounters (store/redisstore/counter_store.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"

namespace orvalis {

struct ThrottleLimits {
  int MaxFailures = 5;                // this many failures within the window lock the key
  std::int64_t WindowSeconds = 900;   // failures older than this are forgotten
  std::int64_t LockoutSeconds = 900;  // how long a locked key is refused
  // Off: the key is never locked nor refused for its count, only spaced out. For a key that
  // anybody can fail, such as an address tried from many clients: a lock there would let
  // them lock its owner out.
  bool Locks = true;
};

// What became of an attempt that went ahead.
enum class AttemptOutcome { Failed, Succeeded, Neutral };

// One place a process holds under a per-user cap: the user and the place's own name.
struct HeldPlace {
  std::string user;
  std::string place;
};

class CounterStore {
 public:
  virtual ~CounterStore() = default;

  // The throttle's rules, as SignInThrottle (app/auth_throttle.h) keeps them in memory, on the
  // shared state of `key` at `now` (Unix seconds). `attempt` names the attempt until its end:
  // an attempt whose end never comes (its process died) stops counting as running after a
  // few minutes.
  virtual std::expected<bool, StoreError> BeginAttempt(std::string_view key,
                                                       std::string_view attempt,
                                                       const ThrottleLimits& limits,
                                                       std::int64_t now, bool paced) = 0;
  virtual std::expected<void, StoreError> EndAttempt(std::string_view key,
                                                     std::string_view attempt,
                                                     AttemptOutcome outcome,
                                                     const ThrottleLimits& limits,
                                                     std::int64_t now) = 0;
  virtual std::expected<int, StoreError> Failures(std::string_view key,
                                                  const ThrottleLimits& limits,
                                                  std::int64_t now) = 0;

  // Takes the place for the user under the cap of `kind` unless the user's places that are
  // still held reach `cap`; a place is held for `hold` after it was taken or last kept.
  virtual std::expected<bool, StoreError> TakePlace(std::string_view kind, std::string_view user,
                                                    std::string_view place, std::size_t cap,
                                                    std::chrono::milliseconds hold) = 0;
  // Holds each place for `hold` from now on (a place that lapsed meanwhile is held again).
  virtual std::expected<void, StoreError> KeepPlaces(std::string_view kind,
                                                     const std::vector<HeldPlace>& places,
                                                     std::chrono::milliseconds hold) = 0;
  // Gives the place back; one not held is no error.
  virtual std::expected<void, StoreError> GivePlace(std::string_view kind, std::string_view user,
                                                    std::string_view place) = 0;
  // Gives back every place of `kind`, of any user, whose name begins with `namePrefix`: those
  // a process held when it died, given back by its successor. How many went.
  virtual std::expected<std::size_t, StoreError> GivePlacesNamed(std::string_view /*kind*/,
                                                                 std::string_view /*namePrefix*/) {
    return std::size_t{0};
  }
};

}  // namespace orvalis
