// The hub and its websocket connections on a bare HTTP server (no stores): pings and the read
// and write deadlines with short timings, batching of waiting items, TLS, and a server torn
// down under open connections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/hub.h"
#include "platform/http/http_server.h"
#include "platform/http/router.h"
#include "platform/http/websocket.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using orvalis::testing::WsClient;
using orvalis::testing::WsEvent;
using orvalis::testing::WsOptions;

class NotificationHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.pingPeriod = 100ms;
    options_.pongWait = 400ms;
    options_.writeWait = 2s;
  }

  // Serves "/ws?user=<id>" as a notification websocket of that user.
  void serve(const std::optional<platform::http::TlsFiles>& tls = std::nullopt,
             platform::http::ServerOptions serverOptions = {}) {
    router_ = std::make_shared<platform::http::Router>();
    router_->Get("/ws", [this](platform::http::Request& r) {
      return platform::http::UpgradeWebSocket(
          r, options_, [hub = hub_, user = r.Query("user")](platform::http::WebSocket conn) {
            orvalis::registerClient(std::make_shared<orvalis::Client>(hub, std::move(conn), user));
          });
    });
    auto server = platform::http::HttpServer::Listen(
        "127.0.0.1:0", [r = router_](platform::http::Request& req) { return r->Dispatch(req); },
        tls, serverOptions);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    server_->Run();
  }

  std::unique_ptr<WsClient> open(const std::string& user, WsOptions o = {}) {
    const std::size_t before = hub_->ClientCount();
    auto c = WsClient::Connect(server_->Port(), "/ws?user=" + user, {}, o);
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) return nullptr;
    EXPECT_TRUE(waitForClients(before + 1));
    return std::move(*c);
  }

  bool waitForClients(std::size_t n, std::chrono::milliseconds limit = 5s) {
    return orvalis::testing::WaitUntil([&] { return hub_->ClientCount() == n; }, limit, 5ms);
  }

  platform::http::WebSocketOptions options_;
  orvalis::HubPtr hub_ = orvalis::NewHub();
  platform::http::RouterPtr router_;
  std::unique_ptr<platform::http::HttpServer> server_;
};

TEST_F(NotificationHubTest, PingsKeepAnsweringPeersAndDropSilentOnes) {
  serve();
  auto answering = open("u1");
  auto silent = open("u2", {.readAtOnce = false, .receiveBufferBytes = 0, .caFile = {}});
  ASSERT_TRUE(answering && silent);

  // The silent peer never reads, so it never answers a ping: gone after the read deadline.
  EXPECT_TRUE(waitForClients(1, 3s));
  std::this_thread::sleep_for(3 * options_.pongWait);
  EXPECT_EQ(hub_->ClientCount(), 1u);  // the answering one outlives several deadlines
  hub_->Broadcast("still here", "u1");
  EXPECT_EQ(answering->Next().text, "still here");
}

// A graceful stop: the hub closes every tab with 1001, and the server's drain waits for those
// closes to end and then finishes well inside its grace.
TEST_F(NotificationHubTest, AGracefulStopClosesTabsGoingAwayAndWaitsForThem) {
  serve();
  auto one = open("u1");
  auto two = open("u2");
  ASSERT_TRUE(one && two);
  hub_->CloseAllGoingAway();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Drain(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (WsClient* tab : {one.get(), two.get()}) {
    const WsEvent end = tab->Next(5s);
    EXPECT_EQ(end.kind, WsEvent::Kind::Closed) << end.text;
    EXPECT_EQ(end.closeCode, 1001);
  }
  EXPECT_EQ(hub_->ClientCount(), 0u);
}

TEST_F(NotificationHubTest, ItemsWaitingTogetherGoOutInOneFrame) {
  options_.pingPeriod = 9s;  // no deadline while the big frame is on its way
  options_.pongWait = 10s;
  serve();
  auto tab = open("u1", {.readAtOnce = false, .receiveBufferBytes = 4096, .caFile = {}});
  ASSERT_TRUE(tab);
  // Far more than the socket buffers hold: the writer is still on it while three more arrive.
  const std::string big(16u << 20, 'b');
  hub_->Broadcast(big, "u1");
  // Once its first bytes arrive, the writer has taken the big item on its own.
  orvalis::testing::WaitUntil([&] { return tab->BytesWaiting() != 0; }, 10s);
  ASSERT_GT(tab->BytesWaiting(), 0u);
  for (const char* item : {"one", "two", "three"}) {
    hub_->Broadcast(item, "u1");
  }
  tab->StartReading();
  const WsEvent first = tab->Next(10s);
  ASSERT_EQ(first.kind, WsEvent::Kind::Message) << first.text;
  EXPECT_EQ(first.text.size(), big.size());
  EXPECT_EQ(tab->Next(5s).text, "one\ntwo\nthree");
}

TEST_F(NotificationHubTest, AWriteStuckPastTheWriteWaitEndsOnlyItsConnection) {
  options_.pingPeriod = 9s;  // neither a ping nor the read deadline falls inside the test
  options_.pongWait = 10s;
  options_.writeWait = 300ms;
  serve();
  auto stuck = open("u1", {.readAtOnce = false, .receiveBufferBytes = 4096, .caFile = {}});
  auto reading = open("u2");
  ASSERT_TRUE(stuck && reading);
  // Frames to the reading tab, each done well within the write wait, before and after the
  // stuck one starts: finished writes never count against a later one.
  for (int i = 0; i < 3; ++i) {
    hub_->Broadcast("before " + std::to_string(i), "u2");
    EXPECT_EQ(reading->Next().text, "before " + std::to_string(i));
    std::this_thread::sleep_for(150ms);
  }
  hub_->Broadcast(std::string(16u << 20, 's'), "u1");  // far more than the socket buffers hold
  EXPECT_TRUE(waitForClients(1, 3s));
  for (int i = 0; i < 3; ++i) {
    hub_->Broadcast("after " + std::to_string(i), "u2");
    EXPECT_EQ(reading->Next().text, "after " + std::to_string(i));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(hub_->ClientCount(), 1u);
}

TEST_F(NotificationHubTest, APushToManyTabsOnOneIoThreadReachesEveryOne) {
  // One I/O thread holds them all, so the writers are woken in several hand-overs of a walk.
  platform::http::ServerOptions server;
  server.ioThreads = 1;
  server.maxConnectionsPerAddress = 1000;
  serve(std::nullopt, server);
  std::vector<std::unique_ptr<WsClient>> tabs;
  for (int i = 0; i < 300; ++i) {
    tabs.push_back(open("u1"));
    ASSERT_TRUE(tabs.back());
  }
  auto other = open("u2");
  ASSERT_TRUE(other);
  for (const char* item : {"first", "second"}) {
    hub_->Broadcast(item, "u1");
    for (auto& tab : tabs) {
      EXPECT_EQ(tab->Next().text, item);
    }
  }
  hub_->Broadcast("to u2", "u2");
  EXPECT_EQ(other->Next().text, "to u2");  // nothing of u1's came first
}

TEST_F(NotificationHubTest, ConnectionsOverTlsWorkTheSameWay) {
  orvalis::testing::TempDir dir("ov-ws-tls");
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
  serve(platform::http::TlsFiles{cert, key});

  auto a = open("u1", {.readAtOnce = true, .receiveBufferBytes = 0, .caFile = cert});
  auto b = open("u1", {.readAtOnce = true, .receiveBufferBytes = 0, .caFile = cert});
  ASSERT_TRUE(a && b);
  hub_->Broadcast("{\"id\":\"n1\"}", "u1");
  EXPECT_EQ(a->Next().text, "{\"id\":\"n1\"}");
  EXPECT_EQ(b->Next().text, "{\"id\":\"n1\"}");
  ASSERT_TRUE(a->Send(" hi\n "));
  EXPECT_EQ(a->Next().text, "hi");
  EXPECT_EQ(b->Next().text, "hi");
  a->Close(1000);
  EXPECT_TRUE(waitForClients(1));
}

TEST_F(NotificationHubTest, AServerTornDownUnderOpenTabsLeavesTheHubUsable) {
  serve();
  auto a = open("u1");
  auto b = open("u2");
  ASSERT_TRUE(a && b);
  server_.reset();
  // Every connection was unregistered on the way down; pushes now reach nobody, safely.
  EXPECT_TRUE(waitForClients(0));
  hub_->Broadcast("nobody hears this", "u1");
  hub_->Broadcast("nor this");
  const WsEvent e = a->Next();
  EXPECT_NE(e.kind, WsEvent::Kind::Message) << e.text;

  // A new server on the same hub serves again.
  serve();
  auto c = open("u1");
  ASSERT_TRUE(c);
  hub_->Broadcast("again", "u1");
  EXPECT_EQ(c->Next().text, "again");
}

}  // namespace
