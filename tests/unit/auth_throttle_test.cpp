// The sign-in throttle with time given by hand: failures lock a key at the limit until the
// lockout ends, the last quarter before the limit is spaced out, the window forgets old
// failures, a success forgets them at once, attempts still running count, and the table of
// keys stays bounded.
#include "app/auth_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvalis::AttemptOutcome;
using orvalis::SignInThrottle;
using orvalis::ThrottleLimits;

constexpr std::int64_t kT0 = 1'700'000'000;

// One attempt at `at`: whether it went ahead; one that did ends with `outcome`.
bool attempt(SignInThrottle& t, const ThrottleLimits& l, std::int64_t at,
             AttemptOutcome outcome = AttemptOutcome::Failed, const std::string& key = "k") {
  if (!t.Begin(key, l, at)) return false;
  t.End(key, outcome, l, at);
  return true;
}

TEST(SignInThrottleTest, StepsOfOneKey) {
  const ThrottleLimits l{4, 100, 50};  // spaced out from the third failure on
  struct Step {
    std::int64_t at;  // seconds after kT0
    AttemptOutcome outcome;
    bool admitted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const auto F = AttemptOutcome::Failed;
  const auto S = AttemptOutcome::Succeeded;
  const Case cases[] = {
      {"locked at the limit until the lockout ends",
       {{0, F, true}, {0, F, true}, {0, F, true}, {1, F, true}, {2, S, false}, {50, S, false},
        {51, S, true}}},
      {"spaced out before the limit: 1 s after the third failure",
       {{0, F, true}, {0, F, true}, {0, F, true}, {0, F, false}, {1, F, true}, {1, S, false}}},
      {"the window forgets old failures",
       {{0, F, true}, {0, F, true}, {0, F, true}, {100, F, true}, {100, F, true},
        {100, F, true}, {100, F, false}}},
      {"a success forgets the failures",
       {{0, F, true}, {0, F, true}, {0, S, true}, {0, F, true}, {0, F, true}, {0, F, true},
        {1, F, true}, {1, F, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInThrottle t;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(attempt(t, l, kT0 + s.at, s.outcome), s.admitted) << "step " << i;
    }
  }
}

TEST(SignInThrottleTest, KeysAreCountedApartAndNeutralEndsCountNothing) {
  const ThrottleLimits l{2, 100, 100};
  SignInThrottle t;
  EXPECT_TRUE(attempt(t, l, kT0, AttemptOutcome::Failed, "a"));
  EXPECT_TRUE(attempt(t, l, kT0, AttemptOutcome::Failed, "a"));
  EXPECT_FALSE(attempt(t, l, kT0, AttemptOutcome::Failed, "a"));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(attempt(t, l, kT0, AttemptOutcome::Neutral, "b"));
  }
  EXPECT_EQ(t.Keys(), 1u) << "a key with nothing to remember is dropped";
}

TEST(SignInThrottleTest, AttemptsStillRunningCountTowardsTheLimit) {
  const ThrottleLimits l{3, 100, 100};
  SignInThrottle t;
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += t.Begin("k", l, kT0) ? 1 : 0;
  EXPECT_EQ(admitted, 3) << "a burst in parallel gets no more tries than one after another";
  for (int i = 0; i < 3; ++i) t.End("k", AttemptOutcome::Failed, l, kT0);
  EXPECT_FALSE(t.Begin("k", l, kT0 + 99));
  EXPECT_TRUE(t.Begin("k", l, kT0 + 100));
}

TEST(SignInThrottleTest, TheTableOfKeysStaysBounded) {
  const ThrottleLimits l{2, 1000, 1000};
  SignInThrottle t(10);
  for (int i = 0; i < 100; ++i) attempt(t, l, kT0 + i, AttemptOutcome::Failed, std::to_string(i));
  EXPECT_LE(t.Keys(), 10u);
  // The newest key still holds its failure: one more locks it.
  EXPECT_TRUE(attempt(t, l, kT0 + 100, AttemptOutcome::Failed, "99"));
  EXPECT_FALSE(attempt(t, l, kT0 + 100, AttemptOutcome::Failed, "99"));
}

}  // namespace

namespace {

// A key that does not lock is only spaced out, never refused for its count; an unpaced
// attempt goes ahead even inside the pause.
TEST(SignInThrottleTest, AKeyThatDoesNotLockIsOnlySpacedOut) {
  ThrottleLimits l{4, 100, 50};
  l.Locks = false;
  SignInThrottle t;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(attempt(t, l, kT0)) << i;
  EXPECT_EQ(t.Failures("k", l, kT0), 3);
  EXPECT_FALSE(t.Begin("k", l, kT0));  // the 1 s pause after the third failure
  EXPECT_TRUE(attempt(t, l, kT0 + 1));
  // Far past the limit: still no lock, only the growing pause (2 s after the fourth failure).
  EXPECT_FALSE(t.Begin("k", l, kT0 + 2));
  EXPECT_TRUE(attempt(t, l, kT0 + 3));
  EXPECT_FALSE(t.Begin("k", l, kT0 + 6));
  EXPECT_TRUE(attempt(t, l, kT0 + 7));
  EXPECT_EQ(t.Failures("k", l, kT0 + 7), 6);
  // Unpaced, an attempt goes ahead inside the pause, and its success forgets the failures.
  ASSERT_TRUE(t.Begin("k", l, kT0 + 7, false));
  t.End("k", AttemptOutcome::Succeeded, l, kT0 + 7);
  EXPECT_EQ(t.Failures("k", l, kT0 + 7), 0);
  EXPECT_EQ(t.Failures("unknown", l, kT0), 0);
}

}  // namespace
