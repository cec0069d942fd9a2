// The kept accounts never outlive a change told to them: a read that raced a change, or one
// made while the change may still be uncommitted, is not kept.
#include "store/account_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orvalis::AccountCache;
using orvalis::User;

User account(const std::string& id, const std::string& role) {
  User u;
  u.ID = id;
  u.Role = role;
  return u;
}

TEST(AccountCacheTest, KeepsAReadUntilItLapsesOrItsAccountChanges) {
  AccountCache cache({.keep = 200ms, .quarantine = 0ms});
  cache.Keep(account("a", "system_user"), cache.Ticket());
  ASSERT_TRUE(cache.Find("a"));
  EXPECT_EQ(cache.Find("a")->Role, "system_user");
  EXPECT_FALSE(cache.Find("b"));

  std::vector<std::string> told;
  cache.SetOnChange([&](const std::string& id) { told.push_back(id); });
  cache.Changed("a");
  EXPECT_FALSE(cache.Find("a"));
  EXPECT_EQ(told, std::vector<std::string>{"a"});  // the other processes hear of it

  cache.Keep(account("a", "system_admin"), cache.Ticket());
  cache.Forget("a");  // told by another process: not told again
  EXPECT_FALSE(cache.Find("a"));
  EXPECT_EQ(told.size(), 1u);

  cache.Keep(account("a", "system_user"), cache.Ticket());
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(cache.Find("a"));
}

TEST(AccountCacheTest, AReadThatRacedAChangeIsNotKept) {
  AccountCache cache({.keep = 5s, .quarantine = 0ms});
  const auto ticket = cache.Ticket();  // the read starts...
  cache.Changed("a");                  // ...a change is told meanwhile...
  cache.Keep(account("a", "old"), ticket);  // ...and what the read found is not kept
  EXPECT_FALSE(cache.Find("a"));
  cache.Keep(account("a", "new"), cache.Ticket());
  EXPECT_EQ(cache.Find("a")->Role, "new");
}

TEST(AccountCacheTest, AChangedAccountIsNotKeptWhileItsChangeMayBeUncommitted) {
  AccountCache cache({.keep = 5s, .quarantine = 200ms});
  cache.Changed("a");
  cache.Keep(account("a", "read before the commit"), cache.Ticket());
  EXPECT_FALSE(cache.Find("a"));
  cache.Keep(account("b", "other"), cache.Ticket());  // other accounts are kept as ever
  EXPECT_TRUE(cache.Find("b"));
  std::this_thread::sleep_for(250ms);
  cache.Keep(account("a", "committed"), cache.Ticket());
  EXPECT_EQ(cache.Find("a")->Role, "committed");
  cache.ForgetAll();
  EXPECT_FALSE(cache.Find("a"));
  EXPECT_FALSE(cache.Find("b"));
}

}  // namespace
