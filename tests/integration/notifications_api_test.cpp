// The notification routes and the notification websocket over real sockets, on the whole test
// server: users signed in through the sign-in route, tabs opened with a Beast websocket client.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "app/app.h"
#include "app/hub.h"
#include "app/notifications.h"
#include "app/user_places.h"
#include "store/notification_store.h"
#include "store/settings_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using namespace orvalis::testing;

constexpr const char* kWsPath = "/api/notifications/ws/notifications";


struct Session {
  orvalis::User user;
  HeaderList cookies;  // with the CSRF header
};

class NotificationsApiTest : public ApiSuite {
 protected:
  static void SetUpTestSuite() {
    env = ApiEnv::Start();
    ASSERT_NE(env, nullptr);
    // Mails of the deliveries fail at once instead of reaching anything.
    auto& mail = env->app.ConfigStore.Config->EmailSettings;
    mail.SMTPServer = "127.0.0.1";
    mail.SMTPPort = "1";
  }

  static std::uint16_t port() { return env->Port(); }
  static orvalis::Hub& hub() { return *env->app.Server.NotificationHub; }

  Session signIn(const std::string& tag) {
    const orvalis::User u = env->AddUser(tag);
    const SignedIn in = env->LogIn(u.Email, "", {}, client_.get());
    EXPECT_EQ(in.res.status, 200) << in.res.body;
    return Session{u, in.Headers()};
  }

  static HeaderList sameOrigin(const Session& s) {
    HeaderList h = s.cookies;
    h.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(port()));
    return h;
  }

  // Opens a tab and waits until the hub has registered it.
  static std::unique_ptr<WsClient> openTab(const Session& s, WsOptions o = {}) {
    const std::size_t before = hub().ClientCount();
    auto tab = WsClient::Connect(port(), kWsPath, sameOrigin(s), o);
    EXPECT_TRUE(tab) << (tab ? "" : tab.error().text);
    if (!tab) return nullptr;
    waitForClients(before + 1);
    return std::move(*tab);
  }

  static void waitForClients(std::size_t n) {
    orvalis::testing::WaitUntil([n] { return hub().ClientCount() == n; });
    EXPECT_EQ(hub().ClientCount(), n);
  }

  // Proves a tab got nothing before: a marker pushed to its user now must be its next message
  // (pushes for one user keep their order).
  static void expectNothingBefore(WsClient& tab, const std::string& userID) {
    const std::string marker = "marker-" + UniqueName("m");
    hub().Broadcast(marker, userID);
    const WsEvent e = tab.Next();
    EXPECT_EQ(e.kind, WsEvent::Kind::Message);
    EXPECT_EQ(e.text, marker);
  }

  // A user share row of an item that needs no record of its own here.
  static void share(const std::string& fileID, const orvalis::User& with) {
    orvalis::File item;
    item.ID = fileID;
    env->ShareRow(item, with, "");
  }

  static orvalis::NotificationMessage store(const orvalis::User& sender, const std::string& to,
                                            const std::string& type = "file_share") {
    auto n = env->app.Store.Notifications->Create(sender, "did something", to, "files", type,
                                                  "item-" + UniqueName("i"));
    EXPECT_TRUE(n);
    return *n;
  }
};

TEST_F(NotificationsApiTest, RoutesListMarkAndDeleteOnlyTheCallersRows) {
  const Session a = signIn("ann");
  const Session b = signIn("bob");
  EXPECT_EQ(client_->Get("/api/notifications/user-notifications", a.cookies).body, "[]\n");

  const auto a1 = store(b.user, a.user.ID);
  const auto a2 = store(b.user, a.user.ID);
  const auto b1 = store(a.user, b.user.ID);
  auto listed = client_->Send("POST", "/api/notifications/user-notifications", "", a.cookies);
  ASSERT_EQ(listed.status, 200);  // any method
  auto list = boost::json::parse(listed.body).as_array();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& n : list) {
    EXPECT_EQ(n.at("receiver").as_string(), a.user.ID);
    EXPECT_EQ(n.as_object().size(), 9u);  // the subject and the sent flag stay inside
  }

  // Keys without regard to case; another user's ID in the list is left alone.
  auto res = client_->Send("PUT", "/api/notifications/notifications",
                           R"({"read": true, "id": [")" + a1.ID + R"(", ")" + b1.ID + R"("]})",
                           a.cookies);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  res = client_->Send("PUT", "/api/notifications/notifications",
                      R"({"Read": false, "ID": [")" + a2.ID + R"("]})", a.cookies);
  EXPECT_EQ(res.status, 200);
  auto readOf = [](const std::string& receiver, const std::string& id) {
    auto rows = env->app.Store.Notifications->Get(receiver);
    for (const auto& n : *rows) {
      if (n.ID == id) return n.IsRead;
    }
    ADD_FAILURE() << id << " not listed";
    return false;
  };
  EXPECT_TRUE(readOf(a.user.ID, a1.ID));
  EXPECT_FALSE(readOf(a.user.ID, a2.ID));
  EXPECT_FALSE(readOf(b.user.ID, b1.ID));

  // Deleting: someone else's row answers 200 and stays; the caller's own goes.
  EXPECT_EQ(client_->Post("/api/notifications/notifications/" + b1.ID, "", a.cookies).status, 200);
  EXPECT_EQ(env->app.Store.Notifications->Get(b.user.ID)->size(), 1u);
  EXPECT_EQ(client_->Post("/api/notifications/notifications/" + a1.ID, "", a.cookies).status, 200);
  EXPECT_EQ(env->app.Store.Notifications->Get(a.user.ID)->size(), 1u);
}

TEST_F(NotificationsApiTest, RefusalsComeInTheirOrder) {
  const Session a = signIn("refused");
  struct Case {
    const char* what;
    std::string method, target, body;
    HeaderList headers;
    int status;
    std::string answer;
  };
  HeaderList noCsrf = {a.cookies.front()};
  const std::vector<Case> cases = {
      {"no session", "GET", "/api/notifications/user-notifications", "", {}, 401,
       "Not authorized\n"},
      {"no session on the websocket", "GET", kWsPath, "", {}, 401, "Not authorized\n"},
      {"a change without the CSRF header", "PUT", "/api/notifications/notifications",
       R"({"Read": true, "ID": []})", noCsrf, 403, "CSRF token mismatch\n"},
      {"a body that is not JSON", "PUT", "/api/notifications/notifications", "{read", a.cookies,
       400, "Bad request\n"},
      {"an ID list of the wrong type", "PUT", "/api/notifications/notifications",
       R"({"Read": true, "ID": "x"})", a.cookies, 400, "Bad request\n"},
      {"an empty list", "PUT", "/api/notifications/notifications", R"({"Read": true, "ID": []})",
       a.cookies, 200, ""},
      {"the wrong method", "GET", "/api/notifications/notifications", "", a.cookies, 405, ""},
  };
  for (const Case& c : cases) {
    const auto res = client_->Send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.body, c.answer) << c.what;
  }
}

TEST_F(NotificationsApiTest, HandshakeNeedsASessionAndTheSameOrigin) {
  const Session a = signIn("origin");
  const std::size_t before = hub().ClientCount();

  auto anonymous = WsClient::Connect(port(), kWsPath);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().status, 401);

  HeaderList foreign = a.cookies;
  foreign.emplace_back("Origin", "http://evil.example");
  auto refused = WsClient::Connect(port(), kWsPath, foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);

  // Without any Origin (not a browser) the upgrade is allowed.
  auto plain = WsClient::Connect(port(), kWsPath, a.cookies);
  ASSERT_TRUE(plain) << plain.error().text;
  waitForClients(before + 1);
  plain->reset();
  waitForClients(before);
}

TEST_F(NotificationsApiTest, AUserHoldsOnlyAFewWebsockets) {
  const auto saved = env->app.Server.WebSocketSlots;
  env->app.Server.WebSocketSlots = std::make_shared<orvalis::UserPlaces>("websockets", 2);
  const Session a = signIn("capped");
  const Session b = signIn("uncapped");
  auto first = openTab(a);
  auto second = openTab(a);
  auto third = WsClient::Connect(port(), kWsPath, sameOrigin(a));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().status, 503);
  auto other = openTab(b);  // the cap is the user's, not everyone's
  EXPECT_NE(other, nullptr);
  // A closed tab gives its place back.
  const std::size_t open = hub().ClientCount();
  first.reset();
  waitForClients(open - 1);
  std::expected<std::unique_ptr<WsClient>, orvalis::testing::WsConnectError> again =
      std::unexpected(orvalis::testing::WsConnectError{});
  orvalis::testing::WaitUntil(
      [&] {
        again = WsClient::Connect(port(), kWsPath, sameOrigin(a));
        return again.has_value();
      },
      1s, 20ms);
  EXPECT_TRUE(again);
  env->app.Server.WebSocketSlots = saved;
}

TEST_F(NotificationsApiTest, ASharedFileEventReachesEveryTabOfEachReceiverOnly) {
  const Session owner = signIn("owner");
  const Session ann = signIn("tabs");
  const Session bob = signIn("other");
  auto ann1 = openTab(ann);
  auto ann2 = openTab(ann);
  auto bob1 = openTab(bob);
  auto owner1 = openTab(owner);
  ASSERT_TRUE(ann1 && ann2 && bob1 && owner1);

  const std::string file = "file-" + UniqueName("f");
  share(file, ann.user);
  share(file, owner.user);  // the acting user's own share row gets nothing
  CreateNotification(env->app, file, owner.user, "shared report.pdf with you", "files",
                     "file_share");

  std::string first;
  for (auto* tab : {ann1.get(), ann2.get()}) {
    const WsEvent e = tab->Next();
    ASSERT_EQ(e.kind, WsEvent::Kind::Message) << e.text;
    auto json = boost::json::parse(e.text).as_object();
    EXPECT_EQ(json.at("receiver").as_string(), ann.user.ID);
    EXPECT_EQ(json.at("sender").as_string(), owner.user.ID);
    EXPECT_EQ(json.at("message").as_string(), "shared report.pdf with you");
    EXPECT_EQ(json.at("type").as_string(), "file_share");
    EXPECT_EQ(json.at("item").as_string(), file);
    EXPECT_EQ(json.at("is_read").as_bool(), false);
    EXPECT_EQ(json.size(), 9u);
    if (first.empty()) first = e.text;
    EXPECT_EQ(e.text, first);  // both tabs get the same bytes
  }
  expectNothingBefore(*bob1, bob.user.ID);
  expectNothingBefore(*owner1, owner.user.ID);

  // Stored for the receiver only, never for the acting user.
  EXPECT_EQ(env->app.Store.Notifications->Get(ann.user.ID)->size(), 1u);
  EXPECT_TRUE(env->app.Store.Notifications->Get(owner.user.ID)->empty());
}

TEST_F(NotificationsApiTest, PushesFollowTheReceiversSwitches) {
  const Session sender = signIn("sender");
  const Session off = signIn("switchedoff");
  auto tab = openTab(off);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(env->app.Store.Settings->UpdatePreferences(
      {{off.user.ID, "notifications", "notify_app_file_or_folder_shared", "false"}}));

  // Off by the user's row; a download is never pushed; a create uses the built-in "true".
  notifyUser(env->app, off.user, store(sender.user, off.user.ID, "file_share"));
  notifyUser(env->app, off.user, store(sender.user, off.user.ID, "file_download"));
  expectNothingBefore(*tab, off.user.ID);
  const auto created = store(sender.user, off.user.ID, "file_create");
  notifyUser(env->app, off.user, created);
  const WsEvent e = tab->Next();
  ASSERT_EQ(e.kind, WsEvent::Kind::Message);
  EXPECT_EQ(boost::json::parse(e.text).at("id").as_string(), created.ID);
}

TEST_F(NotificationsApiTest, ClientTextGoesOnlyToTheSendersOwnTabs) {
  const Session ann = signIn("relay");
  const Session bob = signIn("listener");
  auto ann1 = openTab(ann);
  auto ann2 = openTab(ann);
  auto bob1 = openTab(bob);
  ASSERT_TRUE(ann1 && ann2 && bob1);

  ASSERT_TRUE(ann1->Send("a\nb  "));
  for (auto* tab : {ann1.get(), ann2.get()}) {
    const WsEvent e = tab->Next();
    EXPECT_EQ(e.kind, WsEvent::Kind::Message);
    EXPECT_EQ(e.text, "a b");
  }
  expectNothingBefore(*bob1, bob.user.ID);
}

TEST_F(NotificationsApiTest, AnOversizedMessageEndsOnlyItsOwnConnection) {
  const Session ann = signIn("oversized");
  auto big = openTab(ann);
  auto other = openTab(ann);
  ASSERT_TRUE(big && other);
  const std::size_t before = hub().ClientCount();

  ASSERT_TRUE(big->Send(std::string(512, 'x')));  // the limit itself is fine
  EXPECT_EQ(big->Next().text, std::string(512, 'x'));
  EXPECT_EQ(other->Next().text, std::string(512, 'x'));

  big->Send(std::string(513, 'y'));
  WsEvent end = big->Next();
  EXPECT_TRUE(end.kind == WsEvent::Kind::Closed || end.kind == WsEvent::Kind::Error)
      << static_cast<int>(end.kind) << " " << end.text;
  waitForClients(before - 1);
  expectNothingBefore(*other, ann.user.ID);  // nothing of the 513 bytes came through
}

TEST_F(NotificationsApiTest, AFullQueueDropsTheSlowTabWithACloseFrame) {
  const Session ann = signIn("slow");
  auto slow = openTab(ann, {.readAtOnce = false, .receiveBufferBytes = 4096, .caFile = {}});
  auto quick = openTab(ann);
  ASSERT_TRUE(slow && quick);
  const std::size_t before = hub().ClientCount();

  // Pushed one at a time, each awaited on the quick tab, until the slow tab's socket and then
  // its queue of 256 are full and the hub lets it go.
  const std::string filler(16 * 1024, 'x');
  int pushed = 0;
  for (; pushed < 20000 && hub().ClientCount() == before; ++pushed) {
    const std::string item = std::to_string(pushed) + ":" + filler;
    hub().Broadcast(item, ann.user.ID);
    const WsEvent e = quick->Next();
    ASSERT_EQ(e.kind, WsEvent::Kind::Message);
    ASSERT_EQ(e.text, item);
  }
  ASSERT_EQ(hub().ClientCount(), before - 1) << "never dropped after " << pushed << " items";
  EXPECT_GT(pushed, 256);

  hub().Broadcast("after", ann.user.ID);
  EXPECT_EQ(quick->Next().text, "after");

  // The slow tab still gets what was queued, then the close frame; never what came later.
  slow->StartReading();
  int items = 0;
  WsEvent e;
  while ((e = slow->Next(10s)).kind == WsEvent::Kind::Message) {
    EXPECT_EQ(e.text.find("after"), std::string::npos);
    items += static_cast<int>(std::count(e.text.begin(), e.text.end(), '\n')) + 1;
  }
  EXPECT_EQ(e.kind, WsEvent::Kind::Closed) << e.text;
  EXPECT_EQ(e.closeCode, 1005);  // a close frame with no payload
  EXPECT_EQ(items, pushed - 1);  // only the item that did not fit is lost
}

}  // namespace
