// The shared counts in Redis: the throttle's rules give, step for step, what the in-process
// SignInThrottle gives; its keys go once there is nothing left to remember; places are capped
// per user, given back, and lapse when nobody keeps them, as when their process died.
#include "store/redisstore/counter_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/auth_throttle.h"
#include "support/services.h"
#include "utils/utils.h"

namespace {

using namespace std::chrono_literals;
using orvalis::AttemptOutcome;
using orvalis::HeldPlace;
using orvalis::SignInThrottle;
using orvalis::ThrottleLimits;
using orvalis::redisstore::redisCounters;

constexpr std::int64_t kT0 = 1'700'000'000;

class CounterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::redis::Options options;
    options.Address = orvalis::testing::RedisAddress();
    auto client = platform::redis::Client::New(options);
    ASSERT_TRUE(client) << client.error();
    redis_ = *client;
    counters_ = std::make_unique<redisCounters>(redis_, prefix_);
  }

  // One attempt at `at` in the shared store: whether it went ahead; one that did ends with
  // `outcome`.
  bool shared(const std::string& key, const ThrottleLimits& l, std::int64_t at,
              AttemptOutcome outcome, bool paced = true) {
    const std::string attempt = orvalis::utils::NewID();
    auto begun = counters_->BeginAttempt(key, attempt, l, at, paced);
    EXPECT_TRUE(begun) << begun.error().detail;
    if (!begun || !*begun) return false;
    auto ended = counters_->EndAttempt(key, attempt, outcome, l, at);
    EXPECT_TRUE(ended) << ended.error().detail;
    return true;
  }

  int failures(const std::string& key, const ThrottleLimits& l, std::int64_t at) {
    auto n = counters_->Failures(key, l, at);
    EXPECT_TRUE(n) << n.error().detail;
    return n ? *n : -1;
  }

  // The keys under this test's prefix.
  std::vector<std::string> keys() {
    auto r = redis_->Command({"KEYS", prefix_ + "*"});
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : r->elements) out.push_back(e.text);
    }
    return out;
  }

  const std::string prefix_ = orvalis::testing::UniqueName("counters") + ":";
  platform::redis::ClientPtr redis_;
  std::unique_ptr<redisCounters> counters_;
};

// The same steps on both, a fresh key per case: the answers and the failures counted agree.
TEST_F(CounterStoreTest, TheThrottleGivesWhatTheInProcessOneGives) {
  const auto F = AttemptOutcome::Failed;
  const auto S = AttemptOutcome::Succeeded;
  const auto N = AttemptOutcome::Neutral;
  struct Step {
    std::int64_t at;  // seconds after kT0
    AttemptOutcome outcome;
    bool paced = true;
  };
  const ThrottleLimits spaced{4, 100, 50, false};
  const ThrottleLimits everyTry{1, 10000, 10, false};
  const struct {
    const char* name;
    ThrottleLimits limits;
    std::vector<Step> steps;
  } cases[] = {
      {"locked at the limit until the lockout ends",
       {4, 100, 50},
       {{0, F}, {0, F}, {0, F}, {1, F}, {2, S}, {50, S}, {51, S}}},
      {"spaced out before the limit", {4, 100, 50}, {{0, F}, {0, F}, {0, F}, {0, F}, {1, F}}},
      {"the window forgets old failures",
       {4, 100, 50},
       {{0, F}, {0, F}, {0, F}, {100, F}, {100, F}, {100, F}, {100, F}}},
      {"a success forgets the failures",
       {4, 100, 50},
       {{0, F}, {0, F}, {0, S}, {0, F}, {0, F}, {0, F}, {1, F}, {1, F}}},
      {"neutral ends count nothing", {2, 100, 100}, {{0, N}, {0, N}, {0, N}, {0, F}, {0, N}}},
      {"a key that does not lock is only spaced out, unpaced tries go ahead",
       spaced,
       {{0, F}, {0, F}, {0, F}, {0, F}, {1, F}, {2, F}, {3, F}, {6, F}, {7, F},
        {7, F, false}, {7, S, false}, {7, F}}},
      {"pauses grow to their cap of 60 s",
       everyTry,
       {{0, F}, {10, F}, {20, F}, {20, F}, {21, F}, {22, F}, {60, F}, {60, F}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = orvalis::utils::NewID();
    SignInThrottle local;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const std::int64_t at = kT0 + s.at;
      bool here = local.Begin(key, c.limits, at, s.paced);
      if (here) local.End(key, s.outcome, c.limits, at);
      EXPECT_EQ(shared(key, c.limits, at, s.outcome, s.paced), here) << "step " << i;
      EXPECT_EQ(failures(key, c.limits, at), local.Failures(key, c.limits, at)) << "step " << i;
    }
  }
}

TEST_F(CounterStoreTest, AttemptsStillRunningCountUntilTheyEndOrGoStale) {
  const ThrottleLimits l{3, 1000, 100};
  const std::string key = "pair:203.0.113.1\nann@example.org";
  std::vector<std::string> running;
  int admitted = 0;
  for (int i = 0; i < 10; ++i) {
    running.push_back(orvalis::utils::NewID());
    auto begun = counters_->BeginAttempt(key, running.back(), l, kT0, true);
    ASSERT_TRUE(begun) << begun.error().detail;
    admitted += *begun ? 1 : 0;
  }
  EXPECT_EQ(admitted, 3) << "a burst in parallel gets no more tries than one after another";
  // One ends neutrally: its place is free again, and taken by an attempt that stays.
  ASSERT_TRUE(counters_->EndAttempt(key, running[0], AttemptOutcome::Neutral, l, kT0));
  auto late = counters_->BeginAttempt(key, "late", l, kT0 + 10, true);
  ASSERT_TRUE(late);
  EXPECT_TRUE(*late);
  EXPECT_FALSE(shared(key, l, kT0 + 60, AttemptOutcome::Neutral));
  // The first two never end (their process died): two minutes on they count no more.
  EXPECT_TRUE(shared(key, l, kT0 + 121, AttemptOutcome::Neutral));
  // The late one still does: with two failures it reaches the limit.
  EXPECT_TRUE(shared(key, l, kT0 + 121, AttemptOutcome::Failed));
  EXPECT_TRUE(shared(key, l, kT0 + 121, AttemptOutcome::Failed));
  EXPECT_FALSE(shared(key, l, kT0 + 121, AttemptOutcome::Neutral));
}

// What is stored expires with the window or the lockout, whichever is longer, and a key with
// nothing left to remember is removed at once. Keys are digests: the address typed is not in
// them.
TEST_F(CounterStoreTest, KeysLastNoLongerThanTheyMatter) {
  const ThrottleLimits l{2, 300, 600};
  const std::string key = "address:ann@example.org";
  ASSERT_TRUE(shared(key, l, kT0, AttemptOutcome::Failed));
  auto stored = keys();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].find("ann@example.org"), std::string::npos) << stored[0];
  auto ttl = redis_->Command({"TTL", stored[0]});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 590);
  EXPECT_LE(ttl->integer, 600);
  ASSERT_TRUE(shared(key, l, kT0, AttemptOutcome::Succeeded));
  EXPECT_TRUE(keys().empty());
}

TEST_F(CounterStoreTest, PlacesAreCappedPerUserAndGivenBack) {
  auto take = [&](const std::string& user, const std::string& place) {
    auto taken = counters_->TakePlace("archives", user, place, 2, 60s);
    EXPECT_TRUE(taken) << taken.error().detail;
    return taken && *taken;
  };
  EXPECT_TRUE(take("ann", "a1"));
  EXPECT_TRUE(take("ann", "a2"));
  EXPECT_FALSE(take("ann", "a3"));
  EXPECT_TRUE(take("bob", "b1")) << "the cap is the user's";
  auto websockets = counters_->TakePlace("websockets", "ann", "w1", 2, 60s);
  ASSERT_TRUE(websockets);
  EXPECT_TRUE(*websockets) << "each kind has its own count";
  ASSERT_TRUE(counters_->GivePlace("archives", "ann", "a1"));
  ASSERT_TRUE(counters_->GivePlace("archives", "ann", "never-taken"));
  EXPECT_TRUE(take("ann", "a3"));
  EXPECT_FALSE(take("ann", "a4"));
}

// A place nobody renews lapses after its hold, as those of a process that died do; a renewed
// one stays for as long as it is renewed.
TEST_F(CounterStoreTest, PlacesLapseUnlessKept) {
  const auto hold = 400ms;
  auto take = [&](const std::string& place) {
    auto taken = counters_->TakePlace("websockets", "ann", place, 1, hold);
    EXPECT_TRUE(taken) << taken.error().detail;
    return taken && *taken;
  };
  ASSERT_TRUE(take("kept"));
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(hold / 4);
    ASSERT_TRUE(counters_->KeepPlaces("websockets", {HeldPlace{"ann", "kept"}}, hold));
    EXPECT_FALSE(take("other")) << i;
  }
  std::this_thread::sleep_for(hold + 100ms);
  EXPECT_TRUE(take("after")) << "the place that was not kept lapsed";
  EXPECT_FALSE(take("again"));
  std::this_thread::sleep_for(hold + 100ms);
  EXPECT_TRUE(keys().empty()) << "the user's key goes with its last place";
}

// A restarted process gives back the places its dead predecessor held under its name, of every
// user and of that kind only; another process's places stay.
TEST_F(CounterStoreTest, PlacesOfADeadProcessAreGivenBackByName) {
  auto take = [&](const std::string& kind, const std::string& user, const std::string& place) {
    auto taken = counters_->TakePlace(kind, user, place, 2, 60s);
    EXPECT_TRUE(taken) << taken.error().detail;
    return taken && *taken;
  };
  ASSERT_TRUE(take("websockets", "ann", "dead.1"));
  ASSERT_TRUE(take("websockets", "ann", "dead.2"));
  ASSERT_TRUE(take("websockets", "bob", "dead.3"));
  ASSERT_TRUE(take("websockets", "bob", "live.1"));
  ASSERT_TRUE(take("archives", "ann", "dead.4"));
  EXPECT_FALSE(take("websockets", "ann", "live.2")) << "ann is at the cap";

  auto given = counters_->GivePlacesNamed("websockets", "dead.");
  ASSERT_TRUE(given) << given.error().detail;
  EXPECT_EQ(*given, 3u);
  EXPECT_TRUE(take("websockets", "ann", "live.2"));
  EXPECT_TRUE(take("websockets", "ann", "live.3"));
  EXPECT_TRUE(take("websockets", "bob", "live.4"));
  EXPECT_FALSE(take("websockets", "bob", "live.5")) << "bob's other place stays";
  EXPECT_TRUE(take("archives", "ann", "live.6"));
  EXPECT_FALSE(take("archives", "ann", "live.7")) << "the archive place stays";
}

}  // namespace
