// Counts failed sign-ins per key (an address typed, a client's network address) so that
// guessing passwords gets slow and then stops for a while. In memory only: a restart forgets
// the counts, which costs an attacker nothing he could not get by waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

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

class SignInThrottle;

// One key of an attempt that is throttled under several: the key, its limits, and whether its
// attempt began (only a begun attempt is ended).
struct ThrottleSlot {
  std::string key;
  ThrottleLimits limits;
  bool begun = false;

  bool Begin(SignInThrottle& throttle, std::int64_t now, bool paced = true);
  void End(SignInThrottle& throttle, AttemptOutcome outcome, std::int64_t now) const;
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

}  // namespace orvalis
