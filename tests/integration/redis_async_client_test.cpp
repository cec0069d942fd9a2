// The non-blocking Redis client on a loop of its own: pipelined commands answered in order, the
// handshake, a connection the server ends (the next command connects again), a server that
// never answers (the read time-out), one that is not there, and a thread with no loop.
#include "platform/redis/async_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <string>
#include <vector>

#include "platform/loop/loop.h"
#include "support/services.h"
#include "support/silent_peer.h"

namespace {

using platform::redis::AsyncClient;
using platform::redis::Options;
using platform::redis::Reply;
using Result = std::expected<Reply, orvalis::StoreError>;

std::shared_ptr<AsyncClient> clientFor(std::string address,
                                       std::chrono::milliseconds readTimeout = std::chrono::seconds(3)) {
  Options o;
  o.Address = std::move(address);
  o.ReadTimeout = readTimeout;
  o.DialTimeout = std::chrono::seconds(2);
  auto c = AsyncClient::New(o);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return c ? *c : nullptr;
}

// Ends the loop of the calling thread: its connections stay open until the loop's scope ends.
void stopLoop() { platform::loop::Current()->stop(); }

// Runs `start` on a loop of this thread until stopLoop, or until it has nothing left to do.
void onLoop(const std::function<void()>& start) {
  boost::asio::io_context ctx;
  platform::loop::Scope scope(ctx);
  boost::asio::post(ctx, start);
  ctx.run();
}

TEST(RedisAsyncClientTest, PipelinedCommandsAreAnsweredInOrder) {
  auto client = clientFor(orvalis::testing::RedisAddress());
  ASSERT_TRUE(client);
  const std::string key = orvalis::testing::UniqueName("async");
  std::vector<std::string> got;
  bool calledInside = false;
  onLoop([&] {
    bool inside = true;
    client->Command({"SET", key, "v1"}, [&](Result r) {
      calledInside |= inside;
      got.push_back(r ? r->text : "error");
    });
    for (int i = 0; i < 50; ++i) {
      client->Command({"APPEND", key, "x"},
                      [&](Result r) { got.push_back(r ? std::to_string(r->integer) : "error"); });
    }
    client->Command({"GET", orvalis::testing::UniqueName("missing")},
                    [&](Result r) { got.push_back(r && r->IsNil() ? "nil" : "not nil"); });
    client->Command({"INCR", key}, [&](Result r) {
      got.push_back(r && r->IsError() ? "error reply" : "no error reply");
      client->Command({"DEL", key}, [&](Result d) {
        got.push_back(d ? std::to_string(d->integer) : "error");
        stopLoop();
      });
    });
    inside = false;
  });
  ASSERT_EQ(got.size(), 54u);
  EXPECT_FALSE(calledInside);
  EXPECT_EQ(got[0], "OK");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[1 + i], std::to_string(3 + i));
  EXPECT_EQ(got[51], "nil");
  EXPECT_EQ(got[52], "error reply");  // the value is no integer: the server's error, in order
  EXPECT_EQ(got[53], "1");
}

// The server ends the connection: what waits fails as Unavailable, and the next command connects
// again on its own.
TEST(RedisAsyncClientTest, AConnectionTheServerEndsIsMadeAgain) {
  auto client = clientFor(orvalis::testing::RedisAddress());
  ASSERT_TRUE(client);
  const std::string name = orvalis::testing::UniqueName("conn");
  std::vector<std::string> got;
  onLoop([&] {
    client->Command({"CLIENT", "SETNAME", name}, [&](Result) {
      // QUIT ends this very connection once answered; a command sent right after it is lost
      // with it or answered by a new one, but never left hanging.
      client->Command({"QUIT"}, [&](Result r) { got.push_back(r ? r->text : "quit failed"); });
      client->Command({"PING"}, [&](Result r) {
        got.push_back(r ? r->text : (r.error().kind == orvalis::StoreError::Kind::Unavailable ? "unavailable" : "other"));
        client->Command({"PING"}, [&](Result again) {
          got.push_back(again ? again->text : "failed");
          stopLoop();
        });
      });
    });
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "OK");
  EXPECT_EQ(got[1], "unavailable");
  EXPECT_EQ(got[2], "PONG");
}

TEST(RedisAsyncClientTest, AServerThatIsSilentOrAbsentFailsTheCommand) {
  orvalis::testing::SilentPeer silent;
  ASSERT_NE(silent.Port(), 0);
  struct Case {
    std::string address;
    std::string what;
  };
  // Port 1 on loopback: nobody listens there, the connect is refused at once.
  for (const auto& c : {Case{"127.0.0.1:" + std::to_string(silent.Port()), "read timed out"},
                        Case{"127.0.0.1:1", "connect"}}) {
    auto client = clientFor(c.address, std::chrono::milliseconds(300));
    ASSERT_TRUE(client);
    std::optional<Result> got;
    const auto began = std::chrono::steady_clock::now();
    onLoop([&] { client->Command({"PING"}, [&](Result r) { got = std::move(r); }); });
    ASSERT_TRUE(got.has_value()) << c.address;
    ASSERT_FALSE(*got) << c.address;
    EXPECT_EQ(got->error().kind, orvalis::StoreError::Kind::Unavailable);
    EXPECT_NE(got->error().detail.find(c.what), std::string::npos) << got->error().detail;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  }
}

TEST(RedisAsyncClientTest, OffALoopTheCommandFailsAtOnce) {
  auto client = clientFor(orvalis::testing::RedisAddress());
  ASSERT_TRUE(client);
  std::optional<Result> got;
  client->Command({"PING"}, [&](Result r) { got = std::move(r); });
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, orvalis::StoreError::Kind::Unavailable);
}

}  // namespace
