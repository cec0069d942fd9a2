// The default store time-outs: against a peer that takes the connection and never answers (what
// a frozen server looks like), the Redis client and the server's MariaDB pool fail in bounded
// time; a data source that names its own time-outs keeps them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "platform/mysql/dsn.h"
#include "platform/mysql/pool.h"
#include "platform/redis/client.h"
#include "store/sqlstore/store_timeouts.h"
#include "support/silent_peer.h"

namespace {

using orvalis::testing::SilentPeer;

using namespace std::chrono_literals;

template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

TEST(StoreTimeoutsTest, DataSourceGetsDefaultTimeoutsUnlessItNamesItsOwn) {
  const auto bare = platform::mysql::ParseDataSource(
      orvalis::sqlstore::WithStoreTimeouts("u:p@tcp(h:1)/x"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->Timeout, 5s);
  EXPECT_EQ(bare->ReadTimeout, 5s);
  EXPECT_EQ(bare->WriteTimeout, 5s);

  const auto own = platform::mysql::ParseDataSource(
      orvalis::sqlstore::WithStoreTimeouts("u:p@tcp(h:1)/x?readTimeout=30s&charset=utf8mb4"));
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->Timeout, 5s);
  EXPECT_EQ(own->ReadTimeout, 30s);
  EXPECT_EQ(own->WriteTimeout, 5s);

  EXPECT_EQ(orvalis::sqlstore::WithStoreTimeouts("not a data source"), "not a data source");
}

TEST(StoreTimeoutsTest, SilentServersFailInBoundedTime) {
  SilentPeer peer;
  ASSERT_NE(peer.Port(), 0);

  platform::redis::Options options;
  options.Address = "127.0.0.1:" + std::to_string(peer.Port());
  auto redis = platform::redis::Client::New(options);
  ASSERT_TRUE(redis);
  const auto redisTook = timed([&] {
    auto reply = (*redis)->Command({"GET", "k"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, orvalis::StoreError::Kind::Unavailable);
  });
  EXPECT_LT(redisTook, 5s);  // the 3 s read time-out, not the server's whim

  auto pool = platform::mysql::Pool::Open(orvalis::sqlstore::WithStoreTimeouts(
      "u:p@tcp(127.0.0.1:" + std::to_string(peer.Port()) + ")/x"));
  ASSERT_TRUE(pool) << pool.error();
  const auto sqlTook = timed([&] {
    auto rows = (*pool)->Query("SELECT 1");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, orvalis::StoreError::Kind::Unavailable);
  });
  EXPECT_LT(sqlTook, 12s);  // one 5 s time-out (connect or read), with room for a busy machine
}

}  // namespace
