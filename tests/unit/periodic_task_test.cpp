// The periodic task: it runs again and again, its destruction waits for a run under way, and
// no run starts once it is gone, however long the period.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/periodic_task.h"

using platform::PeriodicTask;

namespace {

TEST(PeriodicTaskTest, RunsEveryPeriodAndNeverAfterItIsGone) {
  std::atomic<int> runs{0};
  std::promise<void> thrice;
  {
    PeriodicTask task(std::chrono::milliseconds(5), [&] {
      if (++runs == 3) thrice.set_value();
    });
    ASSERT_EQ(thrice.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  const int seen = runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(runs.load(), seen);
}

TEST(PeriodicTaskTest, DestructionWaitsForTheRunUnderWay) {
  std::atomic<bool> inside{false}, finished{false};
  std::promise<void> entered;
  {
    PeriodicTask task(std::chrono::milliseconds(1), [&] {
      if (inside.exchange(true)) return;
      entered.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
    entered.get_future().wait();
  }
  EXPECT_TRUE(finished);
}

// Destruction wakes the thread instead of waiting out the period (a hang here is the fault).
TEST(PeriodicTaskTest, ALongPeriodDoesNotDelayDestruction) {
  std::atomic<int> runs{0};
  { PeriodicTask task(std::chrono::hours(1), [&] { ++runs; }); }
  EXPECT_EQ(runs, 0);
}

}  // namespace
