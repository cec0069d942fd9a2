// The worker pool: order of tasks, the bounded queue refusing instead of waiting (or waiting
// for room when asked to), no task accepted after shutdown, and threads past the awake ones
// joining only while those are stuck.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <string>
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

namespace {

using std::chrono::milliseconds;

// Pools that start threads as work arrives: a burst of tasks that can only finish once all
// run at once makes the pool grow to its bound, every task of the burst and of the quick ones
// after it runs, and the threads past the warm ones end once idle.
TEST(WorkerPoolTest, OnDemandPoolGrowsToItsBoundUnderABurstAndShrinksWhenIdle) {
  struct Case {
    const char* name;
    WorkerPool::Options options;
  };
  const Case cases[] = {
      {"every thread takes tasks",
       {.threads = 8, .startOnDemand = true, .warm = 1, .idleExit = milliseconds(50)}},
      {"two awake, the others join on stalls",
       {.threads = 6, .startOnDemand = true, .awake = 2, .stallAfter = milliseconds(2),
        .warm = 1, .idleExit = milliseconds(50)}},
      {"warm threads started with the pool",
       {.threads = 5, .warm = 2, .idleExit = milliseconds(50)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerPool pool(c.options);
    const std::size_t bound = c.options.threads;
    EXPECT_EQ(pool.Threads(), c.options.startOnDemand ? 0u : c.options.warm);

    std::latch together(static_cast<std::ptrdiff_t>(bound));
    std::atomic<std::size_t> ran = 0;
    std::atomic<std::size_t> most = 0;
    for (std::size_t i = 0; i < bound; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        together.arrive_and_wait();
        ++ran;
      }));
    }
    constexpr std::size_t kQuick = 500;
    for (std::size_t i = 0; i < kQuick; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        ++ran;
        std::size_t seen = most.load();
        const std::size_t now = pool.Threads();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      }));
    }
    ASSERT_TRUE(orvalis::testing::WaitUntil([&] { return ran.load() == bound + kQuick; },
                                            kDeadline));
    EXPECT_LE(most.load(), bound);
    // Only the warm ones stay once the pool has been idle for a while.
    EXPECT_TRUE(orvalis::testing::WaitUntil([&] { return pool.Threads() == c.options.warm; },
                                            kDeadline));
    // And it grows again for the next burst.
    std::latch again(static_cast<std::ptrdiff_t>(bound));
    for (std::size_t i = 0; i < bound; ++i) {
      ASSERT_TRUE(pool.Submit([&] { again.arrive_and_wait(); }));
    }
    EXPECT_TRUE(orvalis::testing::WaitUntil([&] { return again.try_wait(); }, kDeadline));
  }
}

// Submitters waiting for room in a pool whose threads come and go: the queue is full often and
// the threads end between the rounds, yet every submit gets its room and every task runs.
TEST(WorkerPoolTest, WaitForRoomNeverHangsWhileThreadsStartAndEnd) {
  WorkerPool pool({.threads = 2, .capacity = 1, .startOnDemand = true, .waitForRoom = true,
                   .warm = 0, .idleExit = milliseconds(1)});
  constexpr int kSubmitters = 4;
  constexpr int kRounds = 20;
  constexpr int kPerRound = 10;
  std::atomic<int> ran = 0;
  std::vector<std::future<bool>> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.push_back(std::async(std::launch::async, [&] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kPerRound; ++i) {
          if (!pool.Submit([&ran] { ++ran; })) return false;
        }
        std::this_thread::sleep_for(milliseconds(3));  // long enough for idle threads to end
      }
      return true;
    }));
  }
  for (auto& s : submitters) {
    ASSERT_EQ(s.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(s.get());
  }
  EXPECT_TRUE(orvalis::testing::WaitUntil(
      [&] { return ran.load() == kSubmitters * kRounds * kPerRound; }, kDeadline));
  EXPECT_TRUE(orvalis::testing::WaitUntil([&] { return pool.Threads() == 0; }, kDeadline));
}

// A pool left at its defaults keeps all its threads from the start.
TEST(WorkerPoolTest, DefaultPoolStartsEveryThreadAndKeepsThem) {
  WorkerPool pool({.threads = 3, .idleExit = milliseconds(1)});
  EXPECT_EQ(pool.Threads(), 3u);
  std::promise<void> done;
  ASSERT_TRUE(pool.Submit([&done] { done.set_value(); }));
  ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(pool.Threads(), 3u);
}

// Writable anonymous mappings of exactly `bytes`: thread stacks, when that is their size.
std::size_t mappingsOf(std::size_t bytes) {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const auto dash = range.find('-');
    const std::size_t size = std::stoull(range.substr(dash + 1), nullptr, 16) -
                             std::stoull(range.substr(0, dash), nullptr, 16);
    if (size == bytes && perms == "rw-p" && inode == "0" && path.empty()) ++count;
  }
  return count;
}

// A thread that ends holds on to its stack until it is joined: a pool whose threads come and
// go with each burst must not keep the stacks of all the threads that ended. The C library
// caches up to 40 MiB of joined threads' stacks for the next ones, so a few may stay.
TEST(WorkerPoolTest, ThreadsThatEndedGiveBackTheirStacks) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  std::size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);

  constexpr std::size_t kThreads = 48;
  WorkerPool pool({.threads = kThreads, .startOnDemand = true, .warm = 0,
                   .idleExit = milliseconds(10)});
  const std::size_t before = mappingsOf(stack);
  std::latch together(kThreads);
  for (std::size_t i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(pool.Submit([&] { together.arrive_and_wait(); }));
  }
  ASSERT_TRUE(orvalis::testing::WaitUntil([&] { return pool.Threads() == 0; }, kDeadline));
  const std::size_t cached = 40 * 1024 * 1024 / stack;
  EXPECT_LE(mappingsOf(stack), before + cached + 1) << "stacks of " << stack << " bytes";
}

}  // namespace
