// The pool bookkeeping under our connection pools: a handle just given back is reused without
// asking whether it is alive; one idle for longer is asked, and a dead one is replaced.
#include "platform/handle_pool.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace {

struct FakeConn {
  int id = 0;
  bool alive = true;
  int checks = 0;
  bool broken = false;
  bool looksAlive() {
    ++checks;
    return alive;
  }
};

using Pool = platform::HandlePool<FakeConn>;

TEST(HandlePoolTest, OnlyHandlesIdleForAWhileAreCheckedAndDeadOnesReplaced) {
  Pool pool(2, 2);
  int dialled = 0;
  const auto dial = [&]() -> std::expected<std::unique_ptr<FakeConn>, std::string> {
    auto c = std::make_unique<FakeConn>();
    c->id = ++dialled;
    return c;
  };
  bool reused = false;
  auto first = pool.Take(dial, reused, std::string("closed"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(reused);
  FakeConn* handle = first->get();
  pool.Give(std::move(*first));

  auto soon = pool.Take(dial, reused, std::string("closed"));
  ASSERT_TRUE(soon);
  EXPECT_TRUE(reused);
  EXPECT_EQ(soon->get(), handle);
  EXPECT_EQ(handle->checks, 0);  // just given back: no system call

  handle->alive = false;  // the server drops it while it sits idle
  pool.Give(std::move(*soon));
  std::this_thread::sleep_for(Pool::kCheckAfter + std::chrono::milliseconds(20));
  auto later = pool.Take(dial, reused, std::string("closed"));
  ASSERT_TRUE(later);
  EXPECT_FALSE(reused);
  EXPECT_EQ((*later)->id, 2);
  EXPECT_EQ(pool.Counts().first, 1u);  // the dead one no longer counts as open
}

}  // namespace
