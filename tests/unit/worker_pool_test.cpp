// The worker pool: order of tasks, the bounded queue refusing instead of waiting, and no task
// accepted after shutdown.
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "platform/worker_pool.h"

using platform::WorkerPool;

namespace {

TEST(WorkerPoolTest, OneThreadRunsTasksInOrderAndNoneAfterShutdown) {
  WorkerPool pool({.threads = 1});
  std::vector<int> ran;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit([&ran, i] { ran.push_back(i); }));
  }
  ASSERT_TRUE(pool.Submit([&done] { done.set_value(); }));
  done.get_future().wait();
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
  started.get_future().wait();  // the one thread is busy, so the next tasks queue

  int ran = 0;
  std::promise<void> done;
  EXPECT_TRUE(pool.Submit([&ran] { ++ran; }));
  EXPECT_TRUE(pool.Submit([&ran, &done] {
    ++ran;
    done.set_value();
  }));
  EXPECT_FALSE(pool.Submit([&ran] { ran += 100; }));

  release.set_value();
  done.get_future().wait();
  EXPECT_EQ(ran, 2);
}

}  // namespace
