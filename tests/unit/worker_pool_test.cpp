// The worker pool: order of tasks, the bounded queue refusing instead of waiting (or waiting
// for room when asked to), no task accepted after shutdown, and threads past the awake ones
// joining only while those are stuck.
#include <atomic>
#include <chrono>
#include <latch>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "platform/worker_pool.h"
#include "support/wait.h"

using platform::WorkerPool;

namespace {

// Longer than any wait here should take: a pool that never runs a task fails, not hangs.
constexpr std::chrono::seconds kDeadline{10};

TEST(WorkerPoolTest, OneThreadRunsTasksInOrderAndNoneAfterShutdown) {
  WorkerPool pool({.threads = 1});
  std::vector<int> ran;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit([&ran, i] { ran.push_back(i); }));
  }
  ASSERT_TRUE(pool.Submit([&done] { done.set_value(); }));
  ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(ran.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
  }
  pool.Shutdown();
  EXPECT_FALSE(pool.Submit([] {}));
  pool.Shutdown();  // idempotent
}

TEST(WorkerPoolTest, FullBoundedQueueRefusesWithoutWaiting) {
  WorkerPool pool({.threads = 1, .capacity = 2, .startOnDemand = true});
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.Submit([&started, released] {
    started.set_value();
    released.wait();
  }));
  // The one thread is busy, so the next tasks queue.
  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);

  int ran = 0;
  std::promise<void> done;
  EXPECT_TRUE(pool.Submit([&ran] { ++ran; }));
  EXPECT_TRUE(pool.Submit([&ran, &done] {
    ++ran;
    done.set_value();
  }));
  EXPECT_FALSE(pool.Submit([&ran] { ran += 100; }));

  release.set_value();
  ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(ran, 2);
}

TEST(WorkerPoolTest, WaitForRoomHoldsTheSubmitterUntilAThreadTakesATask) {
  WorkerPool pool({.threads = 1, .capacity = 1, .startOnDemand = true, .waitForRoom = true});
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.Submit([&started, released] {
    started.set_value();
    released.wait();
  }));
  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
  std::atomic<int> ran = 0;
  ASSERT_TRUE(pool.Submit([&ran] { ++ran; }));  // fills the queue

  std::promise<void> done;
  auto third = std::async(std::launch::async, [&] {
    return pool.Submit([&ran, &done] {
      ++ran;
      done.set_value();
    });
  });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(third.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(third.get());
  ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(ran.load(), 2);
}

TEST(WorkerPoolTest, WaitForRoomGivesUpWhenThePoolShutsDown) {
  WorkerPool pool({.threads = 1, .capacity = 1, .startOnDemand = true, .waitForRoom = true});
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.Submit([&started, released] {
    started.set_value();
    released.wait();
  }));
  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(pool.Submit([] {}));
  auto waiting = std::async(std::launch::async, [&] { return pool.Submit([] {}); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  std::thread stopper([&pool] { pool.Shutdown(); });
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  release.set_value();
  stopper.join();
}

}  // namespace

namespace {

// Tasks that each wait for all of them to run at once: the one awake thread is stuck in the
// first, so the others must join, one per stall, for any of them to finish.
TEST(WorkerPoolTest, ThreadsPastTheAwakeOnesJoinWhileThoseAreStuck) {
  WorkerPool pool({.threads = 4, .awake = 1, .stallAfter = std::chrono::milliseconds(5)});
  constexpr int kTasks = 4;
  std::latch together(kTasks);
  std::latch finished(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      together.arrive_and_wait();
      finished.count_down();
    }));
  }
  // Never true unless all four ran at once.
  ASSERT_TRUE(orvalis::testing::WaitUntil([&] { return finished.try_wait(); }, kDeadline));
}

}  // namespace
