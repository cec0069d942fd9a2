// The bcrypt pool: answers as the plain functions do, and turns callers away at once when its
// workers are busy and its queue is full instead of letting them pile up.
#include "platform/crypto/password_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/crypto/bcrypt.h"

namespace {

using platform::crypto::PasswordPool;

TEST(PasswordPoolTest, ChecksAndHashesLikeThePlainFunctions) {
  platform::crypto::SetBcryptCostForTests(4);
  PasswordPool pool(2, 0);
  EXPECT_EQ(pool.Threads(), 2u);
  auto hash = pool.Hash("secret");
  ASSERT_TRUE(hash && *hash) << "pool busy or hashing failed";
  EXPECT_EQ(pool.Check(**hash, "secret"), std::optional<bool>(true));
  EXPECT_EQ(pool.Check(**hash, "Secret"), std::optional<bool>(false));
  EXPECT_EQ(pool.Check("", "secret"), std::optional<bool>(false));
  EXPECT_EQ(pool.Check(platform::crypto::DummyHash(), ""), std::optional<bool>(false));
}

TEST(PasswordPoolTest, ABurstBeyondTheQueueIsTurnedAway) {
  // One worker and one place in the queue; each check takes a good part of a second, so of
  // six callers arriving together at most two are served and the rest are refused at once.
  platform::crypto::SetBcryptCostForTests(12);
  auto hash = platform::crypto::HashPassword("secret");
  ASSERT_TRUE(hash) << hash.error();
  PasswordPool pool(1, 1);
  std::atomic<int> served{0}, refused{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      const auto r = pool.Check(*hash, "secret");
      if (!r) {
        ++refused;
      } else {
        ++served;
        if (!*r) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  platform::crypto::SetBcryptCostForTests(4);
  EXPECT_GE(refused.load(), 1);
  EXPECT_GE(served.load(), 1);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
