// The pool bookkeeping under our connection pools: a handle just given back is reused without
// asking whether it is alive; one idle for longer is asked, and a dead one is replaced.
#include "platform/handle_pool.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

namespace {

// Dropping idle handles closes the ones that waited longest and keeps the newest; the room
// they leave under the cap lets a waiting caller dial a new one.
TEST(HandlePoolTest, DropIdleClosesTheOldestAndFreesTheirRoom) {
  platform::HandlePool<FakeConn> pool(3, 3);
  int dialled = 0;
  const auto dial = [&]() -> std::expected<std::unique_ptr<FakeConn>, std::string> {
    auto c = std::make_unique<FakeConn>();
    c->id = ++dialled;
    return c;
  };
  bool reused = false;
  std::vector<std::unique_ptr<FakeConn>> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(std::move(*pool.Take(dial, reused, std::string("x"))));
  for (auto& c : taken) pool.Give(std::move(c));  // given back 1, 2, 3: 3 is the newest
  EXPECT_EQ(pool.Counts(), (std::pair<std::size_t, std::size_t>{3, 3}));

  pool.DropIdle(1);
  EXPECT_EQ(pool.Counts(), (std::pair<std::size_t, std::size_t>{1, 1}));
  auto kept = pool.Take(dial, reused, std::string("x"));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(reused);
  EXPECT_EQ((*kept)->id, 3);
  auto fresh = pool.Take(dial, reused, std::string("x"));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(reused);
  EXPECT_EQ((*fresh)->id, 4);

  pool.DropIdle(5);  // fewer idle than kept: nothing closes
  EXPECT_EQ(pool.Counts(), (std::pair<std::size_t, std::size_t>{2, 0}));
}

}  // namespace
