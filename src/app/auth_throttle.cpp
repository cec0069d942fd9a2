/*
 * Implements the sign-in throttle. SignInThrottle keeps one entry per key in memory under a mutex.
 * SharedThrottle asks the shared counter store first and uses the local throttle whenever the
 * store reports an error. ThrottleSlot records whether an attempt began and whether it began in
 * the store, so End reaches the same counter that Begin used. End does nothing for a slot whose
 * Begin returned false.
 */
#include "app/auth_throttle.h"

#include <algorithm>

#include "shared/ovlog/ovlog.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

constexpr std::int64_t kMaxPauseSeconds = 60;

// The failure count from which attempts are spaced out: three quarters of the limit.
int slowFrom(int maxFailures) { return (3 * maxFailures + 3) / 4; }

// Returns the seconds to wait after the last failure. With MaxFailures 10, slowFrom gives (30+3)/4
// = 8: at 7 failures the pause is 0, at 8 it is 1 s, at 10 it is 4 s, and from 14 failures on it
// is 60 s. That cap is returned directly because the shift would already exceed it.
std::int64_t pauseAfter(int failures, int maxFailures) {
  const int steps = failures - slowFrom(maxFailures);
  if (steps < 0) return 0;
  if (steps >= 6) return kMaxPauseSeconds;
  return std::min<std::int64_t>(std::int64_t{1} << steps, kMaxPauseSeconds);
}

}  // namespace

// When a lock has run out, its failures are dropped along with it. The window starts at the first
// failure, not the last, so later failures do not extend it.
void SignInThrottle::expire(Entry& e, const ThrottleLimits& limits, std::int64_t now) {
  if (e.lockedUntil != 0 && e.lockedUntil <= now) {
    e.lockedUntil = 0;
    e.failures = 0;
  }
  if (e.failures > 0 && now >= e.firstFailure + limits.WindowSeconds) e.failures = 0;
}

// Runs expire on a copy, so a const entry can be judged without being changed.
bool SignInThrottle::idle(const Entry& e, const ThrottleLimits& limits, std::int64_t now) {
  Entry copy = e;
  expire(copy, limits, now);
  return copy.running == 0 && copy.failures == 0 && copy.lockedUntil == 0;
}

// Does nothing until the map is full. It then drops idle keys first and evicts by oldest
// lastFailure only if none were idle.
void SignInThrottle::makeRoom(const ThrottleLimits& limits, std::int64_t now) {
  if (entries_.size() < maxKeys_) return;
  std::erase_if(entries_, [&](const auto& kv) { return idle(kv.second, limits, now); });
  if (entries_.size() < maxKeys_) return;
  auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a,
                                                                      const auto& b) {
    return a.second.lastFailure < b.second.lastFailure;
  });
  if (oldest != entries_.end()) entries_.erase(oldest);
}

bool SignInThrottle::Begin(const std::string& key, const ThrottleLimits& limits,
                           std::int64_t now, bool paced) {
  const std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    makeRoom(limits, now);
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  expire(e, limits, now);
  if (limits.Locks) {
    if (e.lockedUntil > now) return false;
    // Attempts still running count toward the limit, so parallel tries cannot go past MaxFailures
    // before their failures land.
    if (e.failures + e.running >= limits.MaxFailures) return false;
  }
  if (paced && now < e.lastFailure + pauseAfter(e.failures, limits.MaxFailures)) return false;
  ++e.running;
  return true;
}

void SignInThrottle::End(const std::string& key, AttemptOutcome outcome,
                         const ThrottleLimits& limits, std::int64_t now) {
  const std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // If the key was evicted while its attempt ran, only a failure brings the entry back, so the
  // failure is still counted.
  if (it == entries_.end()) {
    if (outcome != AttemptOutcome::Failed) return;
    makeRoom(limits, now);
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  // The floor at 0 keeps running from going negative when End has no matching Begin.
  e.running = std::max(e.running - 1, 0);
  expire(e, limits, now);
  if (outcome == AttemptOutcome::Succeeded) {
    e.failures = 0;
    e.lockedUntil = 0;
  } else if (outcome == AttemptOutcome::Failed) {
    if (e.failures == 0) e.firstFailure = now;
    ++e.failures;
    e.lastFailure = now;
    if (limits.Locks && e.failures >= limits.MaxFailures) e.lockedUntil = now + limits.LockoutSeconds;
  }
  // An entry with nothing left to track is removed so the map does not grow.
  if (idle(e, limits, now)) entries_.erase(it);
}

int SignInThrottle::Failures(const std::string& key, const ThrottleLimits& limits,
                             std::int64_t now) const {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  Entry copy = it->second;
  expire(copy, limits, now);
  return copy.failures;
}

std::size_t SignInThrottle::Keys() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

bool ThrottleSlot::Begin(SharedThrottle& throttle, std::int64_t now, bool paced) {
  begun = throttle.Begin(*this, now, paced);
  return begun;
}

void ThrottleSlot::End(SharedThrottle& throttle, AttemptOutcome outcome, std::int64_t now) const {
  if (begun) throttle.End(*this, outcome, now);
}

namespace {

void countingHere(const StoreError& error) {
  ovlog::Warn("sign-in throttle: %s; counting in this process alone", error.detail);
}

}  // namespace

bool SharedThrottle::Begin(ThrottleSlot& slot, std::int64_t now, bool paced) {
  // Clears any earlier result, so a slot reused after a store failure does not send its End to the
  // store.
  slot.shared = false;
  if (shared_ != nullptr) {
    // A fresh name for each attempt lets the store end exactly this attempt.
    slot.attempt = utils::NewUniqueName();
    auto admitted = shared_->BeginAttempt(slot.key, slot.attempt, slot.limits, now, paced);
    if (admitted) {
      slot.shared = *admitted;
      return *admitted;
    }
    countingHere(admitted.error());
  }
  return local_.Begin(slot.key, slot.limits, now, paced);
}

void SharedThrottle::End(const ThrottleSlot& slot, AttemptOutcome outcome, std::int64_t now) {
  if (slot.shared) {
    // If the store cannot end the attempt, the local End below runs on a key the local throttle
    // never began. It creates the entry only for a failure.
    auto ended = shared_->EndAttempt(slot.key, slot.attempt, outcome, slot.limits, now);
    if (ended) return;
    // The failure is still counted, here at least.
    countingHere(ended.error());
  }
  local_.End(slot.key, outcome, slot.limits, now);
}

int SharedThrottle::Failures(const std::string& key, const ThrottleLimits& limits,
                             std::int64_t now) {
  if (shared_ != nullptr) {
    auto failures = shared_->Failures(key, limits, now);
    if (failures) return *failures;
    countingHere(failures.error());
  }
  return local_.Failures(key, limits, now);
}

}  // namespace orvalis
