// The two parts the statistics reads stand on: local clock fields across offset changes (the
// cached offset period must never leak into a time outside it), and batches that always finish,
// nested in one another on a pool too small or too full to help.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/task_batch.h"
#include "platform/worker_pool.h"
#include "utils/zone_clock.h"

namespace {

using orvalis::utils::ZoneClock;

TEST(ZoneClockTest, FieldsAcrossDaylightSavingChangesInAnyOrder) {
  auto clock = ZoneClock::Named("America/New_York");
  ASSERT_TRUE(clock);
  struct Case {
    std::int64_t t;
    int month, day, hour;
  };
  // Out of order on purpose: each jumps out of the offset period of the one before.
  const std::vector<Case> cases{
      {1772953199, 3, 8, 1},    // 06:59:59 UTC: 01:59:59 EST
      {1772953200, 3, 8, 3},    // 07:00:00 UTC: 03:00 EDT
      {1798759800, 12, 31, 18},  // 23:30 UTC: 18:30 EST
      {1793512799, 11, 1, 1},   // 05:59:59 UTC: 01:59:59 EDT
      {1793512800, 11, 1, 1},   // 06:00 UTC: 01:00 EST again
      {1772953199, 3, 8, 1},
  };
  for (const Case& c : cases) {
    const auto f = clock->At(c.t);
    EXPECT_EQ(f.month, c.month) << c.t;
    EXPECT_EQ(f.day, c.day) << c.t;
    EXPECT_EQ(f.hour, c.hour) << c.t;
  }
  EXPECT_FALSE(ZoneClock::Named("Mars/Olympus"));
  EXPECT_EQ(ZoneClock::Named("")->At(0).hour, 0);  // empty is UTC
}

TEST(TaskBatchTest, NestedBatchesFinishOnAOneThreadPoolThatRefusesMostHelpers) {
  platform::WorkerPool pool({.threads = 1, .capacity = 1, .startOnDemand = true});
  const platform::TaskBatchRunner run(&pool, 8);
  std::atomic<int> leaves{0};
  std::vector<platform::BatchTask> outer;
  for (int i = 0; i < 10; ++i) {
    outer.emplace_back([&] {
      std::vector<platform::BatchTask> inner;
      for (int j = 0; j < 9; ++j) inner.emplace_back([&] { ++leaves; });
      run.Run(std::move(inner));
    });
  }
  outer.emplace_back([] { throw std::runtime_error("a failing read"); });  // counts as finished
  run.Run(std::move(outer));
  EXPECT_EQ(leaves.load(), 90);
  // Without a pool the caller runs everything itself.
  int alone = 0;
  std::vector<platform::BatchTask> tasks;
  for (int i = 0; i < 3; ++i) tasks.emplace_back([&] { ++alone; });
  platform::TaskBatchRunner(nullptr, 4).Run(std::move(tasks));
  EXPECT_EQ(alone, 3);
}

TEST(TaskBatchTest, HelpersRunTasksAtOnce) {
  platform::WorkerPool pool({.threads = 3, .startOnDemand = true});
  const platform::TaskBatchRunner run(&pool, 3);
  // Four tasks that each wait for all four to have started: only parallel runs finish.
  std::atomic<int> started{0};
  std::vector<platform::BatchTask> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&] {
      ++started;
      while (started.load() < 4) std::this_thread::yield();
    });
  }
  run.Run(std::move(tasks));
  EXPECT_EQ(started.load(), 4);
}

}  // namespace
