// Two server processes on one database and one Redis act as one server for pushes: a socket
// opened on one hears what is done through the other, and a session ended through one closes
// its sockets on both.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "app/hub.h"
#include "app/peers.h"
#include "app/project_relay.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using orvalis::User;
using orvalis::testing::ApiEnv;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;
using orvalis::testing::WsClient;
using orvalis::testing::WsEvent;

class PeersApiTest : public orvalis::testing::TwoServersSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartServers());
    for (ApiEnv* e : {one.get(), two.get()}) {
      ASSERT_TRUE(e->app.Peers && e->app.Peers->WaitSubscribed(5s));
    }
  }

  struct Person {
    User user;
    HeaderList auth;
  };
  static Person person(const std::string& name) {
    Person p{one->AddUser(name), {}};
    p.auth = one->SignIn(p.user);
    return p;
  }

  // A socket of the person's session on the server, with the same-origin header of a page.
  static std::unique_ptr<WsClient> socket(const ApiEnv& on, const Person& as,
                                          const std::string& path) {
    HeaderList h = as.auth;
    h.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(on.Port()));
    auto c = WsClient::Connect(on.Port(), path, h);
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    return c ? std::move(*c) : nullptr;
  }

  // A notification socket of the person's session, registered on the server's hub.
  static std::unique_ptr<WsClient> tab(const ApiEnv& on, const Person& as) {
    const orvalis::Hub& hub = *on.app.Server.NotificationHub;
    const std::size_t before = hub.ClientCount();
    auto t = socket(on, as, "/api/notifications/ws/notifications");
    EXPECT_TRUE(orvalis::testing::WaitUntil([&] { return hub.ClientCount() > before; }));
    return t;
  }

  static HttpResponse post(const ApiEnv& on, const std::string& path, const std::string& body,
                           const Person& as) {
    return HttpClient(on.Port()).Post(path, body, as.auth);
  }

  // A relay page on the server that is in its room: its own message came back.
  static std::unique_ptr<WsClient> page(const ApiEnv& on, const Person& as,
                                        const std::string& projectID) {
    auto p = socket(on, as, "/api/projects/ws/" + projectID);
    if (!p) return nullptr;
    for (int i = 0; i < 50; ++i) {
      if (!p->Send(R"({"properties":"hello"})")) return nullptr;
      const WsEvent e = p->Next(100ms);
      if (e.kind == WsEvent::Kind::Message) {
        while (p->Next(50ms).kind == WsEvent::Kind::Message) {
        }
        return p;
      }
    }
    ADD_FAILURE() << "the page never joined its room";
    return nullptr;
  }

};

TEST_F(PeersApiTest, AShareMadeOnOneServerReachesTheReceiversSocketOnTheOther) {
  const Person owner = person("Owen"), ann = person("Ann");
  const orvalis::File file = one->AddItem(owner.user, one->root, "report.pdf", false, "pdf");
  auto onOne = tab(*one, ann);
  ASSERT_TRUE(onOne);

  const std::string body = boost::json::serialize(boost::json::object{
      {"Users", boost::json::array{ann.user.ID}}, {"FileID", file.ID}, {"Expiration", ""},
      {"AllowReshare", false}, {"AllowEdit", false}, {"AllowEditMeta", false}});
  ASSERT_EQ(post(*two, "/api/files/share", body, owner).status, 200);

  const WsEvent e = onOne->Next(5s);
  ASSERT_EQ(e.kind, WsEvent::Kind::Message);
  const boost::json::value pushed = boost::json::parse(e.text);
  EXPECT_EQ(pushed.at("type").as_string(), "file_share");
  EXPECT_EQ(pushed.at("receiver").as_string(), ann.user.ID);
  // Once: the server that made it does not hear its own publication a second time.
  EXPECT_EQ(onOne->Next(300ms).kind, WsEvent::Kind::Timeout);
}

TEST_F(PeersApiTest, WhatATabSendsReachesItsUsersTabsOnBothServersAndNoOneElse) {
  const Person ann = person("Annika"), bob = person("Bobby");
  auto annOne = tab(*one, ann), annTwo = tab(*two, ann), bobTwo = tab(*two, bob);
  ASSERT_TRUE(annOne && annTwo && bobTwo);

  ASSERT_TRUE(annOne->Send("hello\nthere "));
  for (WsClient* own : {annOne.get(), annTwo.get()}) {
    const WsEvent e = own->Next(5s);
    ASSERT_EQ(e.kind, WsEvent::Kind::Message);
    EXPECT_EQ(e.text, "hello there");
    EXPECT_EQ(own->Next(300ms).kind, WsEvent::Kind::Timeout);  // once on each server
  }
  EXPECT_EQ(bobTwo->Next(300ms).kind, WsEvent::Kind::Timeout);
}

TEST_F(PeersApiTest, RelayPagesOnDifferentServersHearEachOtherOnce) {
  const Person owner = person("Olga"), member = person("Mark");
  const HttpResponse made = post(*one, "/api/projects/0/create", R"({"title":"Two"})", owner);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string p(boost::json::parse(made.body).at("id").as_string());
  ASSERT_EQ(post(*one, "/api/projects/" + p + "/member/add",
                 R"({"Members":[")" + member.user.ID + R"("]})", owner)
                .status,
            200);
  auto onOne = page(*one, owner, p);
  auto onTwo = page(*two, member, p);
  ASSERT_TRUE(onOne && onTwo);
  // The greetings by which the second page joined reach the first one too.
  for (WsClient* listener : {onOne.get(), onTwo.get()}) {
    while (listener->Next(300ms).kind == WsEvent::Kind::Message) {
    }
  }

  ASSERT_TRUE(onTwo->Send(R"({"properties":"from two"})"));
  for (WsClient* listener : {onOne.get(), onTwo.get()}) {
    const WsEvent e = listener->Next(5s);
    ASSERT_EQ(e.kind, WsEvent::Kind::Message);
    EXPECT_EQ(e.text, orvalis::projects::StampedMessage(member.user.ID, "from two"));
    EXPECT_EQ(listener->Next(300ms).kind, WsEvent::Kind::Timeout) << "heard twice";
  }

  // The member removed through the first server loses his page on the second.
  ASSERT_EQ(post(*one, "/api/projects/" + p + "/member/remove",
                 R"({"Member":")" + member.user.ID + R"("})", owner)
                .status,
            200);
  const WsEvent ended = onTwo->Next(5s);
  EXPECT_TRUE(ended.kind == WsEvent::Kind::Closed || ended.kind == WsEvent::Kind::Error)
      << static_cast<int>(ended.kind) << " " << ended.text;
}

TEST_F(PeersApiTest, SigningOutThroughOneServerClosesTheSessionsSocketsOnBoth) {
  const Person ann = person("Ann");
  auto tabOne = tab(*one, ann);
  auto tabTwo = tab(*two, ann);
  ASSERT_TRUE(tabOne && tabTwo);
  ASSERT_EQ(post(*two, "/api/auth/logout", "", ann).status, 303);
  for (WsClient* t : {tabOne.get(), tabTwo.get()}) {
    WsEvent e = t->Next(5s);
    while (e.kind == WsEvent::Kind::Message) e = t->Next(5s);
    EXPECT_TRUE(e.kind == WsEvent::Kind::Closed || e.kind == WsEvent::Kind::Error)
        << static_cast<int>(e.kind) << " " << e.text;
  }
}

// Each server keeps the accounts its session checks read; a change made through one server is
// seen by the other's next request, not a few seconds later when its copy would lapse.
TEST_F(PeersApiTest, AnAccountChangedThroughOneServerIsSeenAtOnceOnTheOther) {
  const Person admin{one->AddUser("Ada", "Admin", "system_admin"), {}};
  const Person ann = person("Annette");
  const Person adminIn{admin.user, one->SignIn(admin.user)};
  const auto adminPage = [&](const ApiEnv& on) {
    return HttpClient(on.Port()).Get("/api/settings/security-settings", ann.auth).status;
  };
  const auto edit = [&](const std::string& role) {
    const std::string body = boost::json::serialize(boost::json::object{
        {"ID", ann.user.ID}, {"Email", ann.user.Email}, {"Role", role},
        {"Name", ann.user.Name}, {"LastName", ann.user.LastName}});
    return post(*one, "/api/users/edit-user", body, adminIn).status;
  };
  ASSERT_EQ(adminPage(*two), 403);  // the second server now keeps her as a user
  ASSERT_EQ(edit("system_admin"), 200);
  EXPECT_TRUE(orvalis::testing::WaitUntil([&] { return adminPage(*two) == 200; }, 1s));
  ASSERT_EQ(edit("system_user"), 200);
  EXPECT_TRUE(orvalis::testing::WaitUntil([&] { return adminPage(*two) == 403; }, 1s));

  // Switched off through the first server, her session ends on the second as well.
  ASSERT_EQ(HttpClient(two->Port()).Get("/api/auth/session", ann.auth).status, 200);
  ASSERT_EQ(post(*one, "/api/users/deactivate-user/" + ann.user.ID, "", adminIn).status, 200);
  EXPECT_TRUE(orvalis::testing::WaitUntil(
      [&] { return HttpClient(two->Port()).Get("/api/auth/session", ann.auth).status == 401; },
      1s));
}

}  // namespace
