// Counts failed sign-ins per key (an address typed, a client's network address) so that
// guessing passwords gets slow and then stops for a while. SharedThrottle keeps the counts in
// the store that every process on one Redis shares, so that a balancer spreading the guesses
// over several processes gives no more of them; SignInThrottle is the same rules in this
// process's memory, which stands in while that store fails. The counts are not kept for good:
// a restart of Redis (of the process, for the stand-in) forgets them, which costs an attacker
// nothing he could not get by waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "store/counter_store.h"

namespace orvalis {

class SharedThrottle;

// One key of an attempt that is throttled under several: the key, its limits, and whether its
// attempt began (only a begun attempt is ended), and where.
struct ThrottleSlot {
  std::string key;
  ThrottleLimits limits;
  bool begun = false;
  bool shared = false;    // begun in the shared store, not in this process's stand-in
  std::string attempt{};  // the attempt's name in the shared store

  bool Begin(SharedThrottle& throttle, std::int64_t now, bool paced = true);
  void End(SharedThrottle& throttle, AttemptOutcome outcome, std::int64_t now) const;
};

class SignInThrottle {
 public:
  explicit SignInThrottle(std::size_t maxKeys = 100'000) : maxKeys_(maxKeys) {}

  // Whether an attempt under `key` may go ahead at `now` (Unix seconds). It may not while the
  // key is locked, while the failures and the attempts still running reach the limit, or, from
  // three quarters of the limit on, before a pause after the last failure that doubles with
  // each further failure (1 s, 2 s, 4 s ..., at most 60 s). An attempt that goes ahead must be
  // ended with End.
  // With `paced` false the pause is not waited for (the key's count still is, where it locks).
  bool Begin(const std::string& key, const ThrottleLimits& limits, std::int64_t now,
             bool paced = true);
  // Ends an attempt begun under `key`: a failure is counted (locking the key at the limit), a
  // success forgets the key's failures, a neutral end only lets the next attempt in.
  void End(const std::string& key, AttemptOutcome outcome, const ThrottleLimits& limits,
           std::int64_t now);

  // The failures counted under `key` at `now` (0 for an unknown key).
  int Failures(const std::string& key, const ThrottleLimits& limits, std::int64_t now) const;

  std::size_t Keys() const;

 private:
  struct Entry {
    int failures = 0;
    int running = 0;
    std::int64_t firstFailure = 0;
    std::int64_t lastFailure = 0;
    std::int64_t lockedUntil = 0;
  };
  // Forgets the failures that the window or an ended lock let go of.
  static void expire(Entry& e, const ThrottleLimits& limits, std::int64_t now);
  static bool idle(const Entry& e, const ThrottleLimits& limits, std::int64_t now);
  // Makes room for one more key: drops idle keys, then the one whose last failure is oldest.
  void makeRoom(const ThrottleLimits& limits, std::int64_t now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t maxKeys_;
};

// The throttle of every process on one Redis: the rules of SignInThrottle, on counts kept in
// the shared store. While that store fails (and where there is none, as in the admin commands)
// this process's own SignInThrottle counts instead, and each failure says so in the log: tries
// are never let through uncounted. A view: both outlive it.
class SharedThrottle {
 public:
  SharedThrottle(CounterStore* shared, SignInThrottle& local) : shared_(shared), local_(local) {}

  // As SignInThrottle's, on the slot's key and limits; the slot records where it began.
  bool Begin(ThrottleSlot& slot, std::int64_t now, bool paced);
  void End(const ThrottleSlot& slot, AttemptOutcome outcome, std::int64_t now);
  int Failures(const std::string& key, const ThrottleLimits& limits, std::int64_t now);

 private:
  CounterStore* shared_;
  SignInThrottle& local_;
};

}  // namespace orvalis
