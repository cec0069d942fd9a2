// The Redis session store against the test server. The server is shared by parallel test
// binaries: every key and user ID here is unique to this run, and nothing flushes the database.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/redis/client.h"
#include "store/redisstore/redis_store.h"
#include "support/services.h"

using orvalis::SessionDetails;
using orvalis::StoreError;
using platform::redis::Reply;

namespace {

// Only the address and password are set here; every other option keeps its default, and a
// non-empty password is used further down to make the server refuse AUTH.
platform::redis::Options optionsFor(std::string address, std::string password = "") {
  platform::redis::Options o;
  o.Address = std::move(address);
  o.Password = std::move(password);
  return o;
}

}  // namespace

// store_ is the store under test, while raw_ is a plain client that writes and inspects keys
// behind the store's back; every key made through key() is deleted again in TearDown.
class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = orvalis::redisstore::NewRedisClient({orvalis::testing::RedisAddress(), "", 0, {}, "", ""},
                                                    {2, std::chrono::milliseconds(10), {}});
    // A fatal assertion in SetUp ends SetUp, and gtest then skips the test body, so no test runs
    // with a null store_ or raw_.
    ASSERT_TRUE(repo) << repo.error();
    store_ = *repo;
    auto raw = platform::redis::Client::New(optionsFor(orvalis::testing::RedisAddress()));
    ASSERT_TRUE(raw) << raw.error();
    raw_ = *raw;
    prefix_ = orvalis::testing::UniqueName("ovtest");
  }

  // Results are ignored because a key may never have been written. Keys built without key(), such
  // as the churn keys below, need their own cleanup.
  void TearDown() override {
    for (const auto& k : keys_) {
      (void)raw_->Command({"DEL", k});
    }
  }

  // The key is recorded before it is returned, so it is cleaned up even if the test fails after
  // writing it. For example, name "a" gives prefix_ + ":a".
  std::string key(std::string_view name) {
    keys_.push_back(prefix_ + ":" + std::string(name));
    return keys_.back();
  }

  // The access token is a recorded key, so the session is cleaned up. The fixed times put Expires
  // 2592000 seconds, which is thirty days, after Created.
  SessionDetails session(std::string_view name, std::string_view user) {
    SessionDetails s;
    s.AccessToken = key(name);
    s.UserID = std::string(user);
    s.Authorized = true;
    s.CSRF = "csrf-" + std::string(name);
    s.Created = s.LastActivity = 1700000000;
    s.Expires = 1702592000;
    return s;
  }

  // The reply is dereferenced unchecked. TTL answers -1 for a key without expiry and -2 for a
  // missing key.
  std::int64_t ttl(const std::string& k) { return raw_->Command({"TTL", k})->integer; }
  bool exists(const std::string& k) { return raw_->Command({"EXISTS", k})->integer == 1; }

  std::shared_ptr<orvalis::redisstore::redisRepository> store_;
  platform::redis::ClientPtr raw_;
  std::string prefix_;
  std::vector<std::string> keys_;
};

TEST_F(RedisStoreTest, SetExpiresAfterWholeDays) {
  struct Case {
    std::int64_t days;
    std::int64_t ttl;
  };
  // The expected TTL is days times 86400, so 30 gives 2592000. Zero and negative days leave the
  // key with no expiry, which is -1. The tolerance of one second covers time passing between SET
  // and TTL.
  for (const auto& c : {Case{30, 2592000}, Case{1, 86400}, Case{0, -1}, Case{-2, -1}}) {
    SCOPED_TRACE(c.days);
    const auto k = key("set" + std::to_string(c.days));
    ASSERT_TRUE(
        store_->Set(k, c.days, boost::json::parse(R"({"ShareToken":"t","Authorized":true})")));
    EXPECT_NEAR(static_cast<double>(ttl(k)), static_cast<double>(c.ttl), 1.0);
    auto back = store_->Get(k);
    ASSERT_TRUE(back) << back.error().detail;
    EXPECT_EQ(back->at("ShareToken").as_string(), "t");
  }
}

TEST_F(RedisStoreTest, GetOfAMissingOrForeignValueFails) {
  auto missing = store_->Get(key("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreError::Kind::NotFound);
  EXPECT_FALSE(store_->GetSession(key("missing2")));

  const auto k = key("notjson");
  // The value is not JSON, so reading it is Invalid rather than NotFound.
  ASSERT_TRUE(raw_->Command({"SET", k, "plain text"}));
  auto foreign = store_->Get(k);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, StoreError::Kind::Invalid);

  const auto s = session("typed", "u");
  // The value is valid JSON, but user_id is a number, so decoding it as a session fails as
  // Invalid.
  ASSERT_TRUE(raw_->Command({"SET", s.AccessToken, R"({"user_id":5})"}));
  auto wrongType = store_->GetSession(s.AccessToken);
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().kind, StoreError::Kind::Invalid);
}

TEST_F(RedisStoreTest, GetMySessionsReturnsOnlyThatUsersSessions) {
  const auto user = orvalis::testing::UniqueName("user");
  const auto a = session("a", user);
  const auto b = session("b", user);
  ASSERT_TRUE(store_->Set(a.AccessToken, 1, a.ToJson()));
  ASSERT_TRUE(store_->Set(b.AccessToken, 0, b.ToJson()));
  // The other user's ID starts with this user's ID, so a prefix match would wrongly take it in;
  // the keys after it hold no user_id, bad JSON, or a hash.
  const auto other = session("other", user + "x");
  ASSERT_TRUE(store_->Set(other.AccessToken, 1, other.ToJson()));
  ASSERT_TRUE(
      store_->Set(key("pass"), 1, boost::json::parse(R"({"ShareToken":"t","Password":"p"})")));
  ASSERT_TRUE(raw_->Command({"SET", key("garbage"), "{not json"}));
  // Reading a hash as a string gives a type error, and the listing must skip that key rather than
  // fail as a whole.
  ASSERT_TRUE(raw_->Command({"HSET", key("hash"), "user_id", user}));  // not a string value

  auto got = store_->GetMySessions(user);
  ASSERT_TRUE(got) << got.error().detail;
  std::vector<std::string> keys;
  for (const auto& s : *got) {
    keys.push_back(s.AccessToken);
    EXPECT_EQ(s.UserID, user);
  }
  // The listing's order is not fixed, so the keys are compared sorted.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{a.AccessToken, b.AccessToken}));
  EXPECT_EQ((*got)[0].CSRF.substr(0, 5), "csrf-");

  // A user with no sessions gets an empty success, not an error.
  auto none = store_->GetMySessions(orvalis::testing::UniqueName("nobody"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RedisStoreTest, GetMySessionsSkipsKeysThatVanishDuringTheScan) {
  const auto user = orvalis::testing::UniqueName("user");
  const auto a = session("stable-a", user);
  const auto b = session("stable-b", user);
  ASSERT_TRUE(store_->Set(a.AccessToken, 1, a.ToJson()));
  ASSERT_TRUE(store_->Set(b.AccessToken, 1, b.ToJson()));

  // Another client keeps creating and deleting sessions of the same user while we list.
  std::atomic<bool> stop{false};
  // These keys cycle through 300 names under the test's prefix and are not recorded by key(), so
  // the loop at the end deletes them.
  const auto churnPrefix = prefix_ + ":churn:";
  std::thread churn([&] {
    int i = 0;
    while (!stop) {
      const auto k = churnPrefix + std::to_string(i++ % 300);
      (void)raw_->Command({"SET", k, R"({"user_id":"someone"})"});
      (void)raw_->Command({"DEL", k});
    }
  });
  // Each of the 30 listings must find exactly the two stable sessions, even while churn keys
  // vanish between being found and being read.
  for (int round = 0; round < 30; ++round) {
    auto got = store_->GetMySessions(user);
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(got->size(), 2u);
  }
  // The thread is joined before the cleanup, so no churn key is written after it has been deleted.
  stop = true;
  churn.join();
  for (int i = 0; i < 300; ++i) {
    (void)raw_->Command({"DEL", churnPrefix + std::to_string(i)});
  }
}

TEST_F(RedisStoreTest, UpdateLastActivityKeepsTheRemainingTimeAndNeverResurrects) {
  auto s = session("activity", "u1");
  // The key is written directly with a 100-second expiry; a TTL of 98 to 100 afterwards shows the
  // update kept the remaining time instead of clearing or resetting it.
  ASSERT_TRUE(raw_->Command({"SET", s.AccessToken, s.ToJsonText(), "EX", "100"}));
  s.LastActivity = 1700000500;
  ASSERT_TRUE(store_->UpdateLastActivity(s));
  EXPECT_GE(ttl(s.AccessToken), 98);
  EXPECT_LE(ttl(s.AccessToken), 100);
  auto back = store_->GetSession(s.AccessToken);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LastActivity, 1700000500);

  // Without an expiry it stays without one.
  auto forever = session("forever", "u1");
  ASSERT_TRUE(store_->Set(forever.AccessToken, 0, forever.ToJson()));
  ASSERT_TRUE(store_->UpdateLastActivity(forever));
  EXPECT_EQ(ttl(forever.AccessToken), -1);

  // Deleted meanwhile (signed out elsewhere): nothing is written.
  ASSERT_TRUE(store_->Delete(s.AccessToken));
  // Updating a deleted session still reports success and must not create the key again.
  EXPECT_TRUE(store_->UpdateLastActivity(s));
  EXPECT_FALSE(exists(s.AccessToken));
}

TEST_F(RedisStoreTest, UpdateSessionSlidesTheExpiryButNeverResurrects) {
  auto s = session("slide", "u1");
  ASSERT_TRUE(store_->Set(s.AccessToken, 1, s.ToJson()));
  s.Expires += 86400;
  ASSERT_TRUE(store_->UpdateSession(s, 7));
  // Seven days gives 7 × 86400 = 604800 seconds, whatever the earlier one-day TTL was.
  EXPECT_NEAR(static_cast<double>(ttl(s.AccessToken)), 604800.0, 1.0);
  EXPECT_EQ(store_->GetSession(s.AccessToken)->Expires, s.Expires);

  ASSERT_TRUE(store_->Delete(s.AccessToken));
  EXPECT_TRUE(store_->UpdateSession(s, 7));
  EXPECT_FALSE(exists(s.AccessToken));
}

TEST_F(RedisStoreTest, GetUserReadsTheSessionOfTheCookie) {
  auto noCookie = store_->GetUser(std::nullopt);
  ASSERT_FALSE(noCookie);
  // An absent cookie is an error with this exact detail.
  EXPECT_EQ(noCookie.error().detail, "no OVAUTH cookie in the request");

  // A cookie whose session is gone is a success with an empty user ID.
  auto gone = store_->GetUser(key("expired"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "");

  const auto s = session("user", "u-42");
  ASSERT_TRUE(store_->Set(s.AccessToken, 1, s.ToJson()));
  auto user = store_->GetUser(s.AccessToken);
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, "u-42");
}

TEST_F(RedisStoreTest, DeleteOfAMissingKeyIsNoError) {
  EXPECT_TRUE(store_->Delete(key("never-there")));
}

TEST_F(RedisStoreTest, ClientIsBinarySafeAndReportsAuthFailures) {
  // The length argument keeps the embedded NUL, so the key is 7 bytes long; v is 9 bytes holding
  // NUL, CR and LF.
  const std::string k = key(std::string("bin\0key", 7));
  const std::string v("v\0a\r\n\xF0\x9F\x98\x80", 9);
  ASSERT_TRUE(raw_->Command({"SET", k, v}));
  auto got = raw_->Command({"GET", k});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Reply::Kind::Text);
  EXPECT_EQ(got->text, v);
  // INCR fails on this value, but as a server error reply, so the call itself succeeds.
  auto err = raw_->Command({"INCR", k});
  ASSERT_TRUE(err);  // an error reply is a reply, the connection is fine
  EXPECT_TRUE(err->IsError());
  EXPECT_TRUE(raw_->Ping());

  // The test server has no password: AUTH fails, and the message does not echo the password.
  auto authed =
      platform::redis::Client::New(optionsFor(orvalis::testing::RedisAddress(), "sekrit-pw"));
  ASSERT_TRUE(authed);
  auto ping = (*authed)->Ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().kind, StoreError::Kind::Unavailable);
  EXPECT_EQ(ping.error().detail.find("sekrit-pw"), std::string::npos);

  // Nothing listens on port 1, so the failure shows at Ping, while an address whose port is not
  // numeric is refused by New itself.
  auto closed = platform::redis::Client::New(optionsFor("127.0.0.1:1"));
  ASSERT_TRUE(closed);
  EXPECT_FALSE((*closed)->Ping());
  EXPECT_FALSE(platform::redis::Client::New(optionsFor("127.0.0.1:notaport")));
}
