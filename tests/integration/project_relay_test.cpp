// The project relay over real sockets on the whole test server: members' pages of one project
// hear each other and nobody else, refusals come before any upgrade, and a bad, oversized or
// slow connection ends alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/json.hpp>

#include "app/project_relay.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using orvalis::User;
using orvalis::testing::ApiSuite;
using orvalis::testing::HeaderList;
using orvalis::testing::WsClient;
using orvalis::testing::WsEvent;
using orvalis::testing::WsOptions;

std::string message(const std::string& properties) {
  return boost::json::serialize(boost::json::object{{"properties", properties}});
}

// What the room hears of a text its sender's page relayed.
std::string stamped(const User& sender, const std::string& properties) {
  return orvalis::projects::StampedMessage(sender.ID, properties);
}

class ProjectRelayApiTest : public ApiSuite {
 protected:
  static orvalis::projects::Hub& hub() { return env->app.Projects->Hub(); }

  // A signed-in user with the same-origin header a browser page sends.
  struct Page {
    User user;
    HeaderList headers;
  };
  Page signIn(const std::string& name) {
    Page p{env->AddUser(name), {}};
    p.headers = env->SignIn(p.user);
    p.headers.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(env->Port()));
    return p;
  }

  // A project of `owner` with the others as members; its ID.
  std::string project(const Page& owner, const std::vector<const Page*>& members = {}) {
    auto made = client_->Post("/api/projects/0/create", R"({"title":"Relay"})", owner.headers);
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id(boost::json::parse(made.body).at("id").as_string());
    if (!members.empty()) {
      boost::json::array ids;
      for (const Page* m : members) ids.emplace_back(m->user.ID);
      auto added = client_->Post("/api/projects/" + id + "/member/add",
                                 boost::json::serialize(boost::json::object{{"Members", ids}}),
                                 owner.headers);
      EXPECT_EQ(added.status, 200) << added.body;
    }
    return id;
  }

  // Opens a page of the project and waits until its room holds it.
  static std::unique_ptr<WsClient> open(const Page& p, const std::string& projectID,
                                        WsOptions o = {}) {
    const std::size_t before = hub().ClientCount();
    auto c = WsClient::Connect(env->Port(), "/api/projects/ws/" + projectID, p.headers, o);
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) return nullptr;
    EXPECT_TRUE(waitForClients(before + 1));
    return std::move(*c);
  }

  static bool waitForClients(std::size_t n) {
    return orvalis::testing::WaitUntil([n] { return hub().ClientCount() == n; });
  }

  // Proves the page got nothing before: a marker relayed to its room now is its next message
  // (what reaches one room keeps its order).
  static void expectNothingBefore(WsClient& page, const std::string& projectID) {
    const std::string marker = "marker-" + orvalis::testing::UniqueName("m");
    hub().Broadcast(projectID, marker);
    const WsEvent e = page.Next();
    EXPECT_EQ(e.kind, WsEvent::Kind::Message);
    EXPECT_EQ(e.text, marker);
  }

  static void expectEnded(WsClient& page) {
    const WsEvent e = page.Next();
    EXPECT_TRUE(e.kind == WsEvent::Kind::Closed || e.kind == WsEvent::Kind::Error)
        << static_cast<int>(e.kind) << " " << e.text;
  }
};

TEST_F(ProjectRelayApiTest, AMessageReachesEveryPageOfItsProjectAndNoOther) {
  const Page owner = signIn("relayowner");
  const Page member = signIn("relaymember");
  const Page outsider = signIn("relayoutsider");
  const std::string apollo = project(owner, {&member});
  const std::string zeus = project(outsider);
  const std::size_t rooms = hub().RoomCount();

  auto own = open(owner, apollo);
  auto tab1 = open(member, apollo);
  auto tab2 = open(member, apollo);
  auto other = open(outsider, zeus);
  ASSERT_TRUE(own && tab1 && tab2 && other);
  EXPECT_EQ(hub().RoomCount(), rooms + 2);

  // Only "properties" is relayed, its key in any case, the text as it stands under the
  // sender's ID; the sender hears its own message too.
  struct Case {
    std::string sent, relayed;
  };
  const std::vector<Case> cases = {
      {message("x"), "x"},
      {R"({"Properties":"{\"cursor\":[1,2]}","other":true})", R"({"cursor":[1,2]})"},
      {R"({"other":1})", ""},
      {message(" a\nb "), " a\nb "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(tab1->Send(c.sent));
    for (auto* page : {own.get(), tab1.get(), tab2.get()}) {
      const WsEvent e = page->Next();
      ASSERT_EQ(e.kind, WsEvent::Kind::Message) << c.sent;
      EXPECT_EQ(e.text, stamped(member.user, c.relayed)) << c.sent;
    }
  }
  expectNothingBefore(*other, zeus);

  // The room goes with its last page and comes back with the next one.
  for (auto* page : {own.get(), tab1.get(), tab2.get()}) page->Close();
  own.reset();
  tab1.reset();
  tab2.reset();
  ASSERT_TRUE(waitForClients(1));
  EXPECT_EQ(hub().RoomCount(), rooms + 1);
  auto again = open(owner, apollo);
  ASSERT_TRUE(again);
  EXPECT_EQ(hub().RoomCount(), rooms + 2);
  ASSERT_TRUE(again->Send(message("back")));
  EXPECT_EQ(again->Next().text, stamped(owner.user, "back"));
}

TEST_F(ProjectRelayApiTest, RefusalsComeBeforeAnyUpgrade) {
  const Page owner = signIn("refusingowner");
  const Page stranger = signIn("stranger");
  const std::string id = project(owner);
  const std::string path = "/api/projects/ws/" + id;
  const std::size_t before = hub().ClientCount();

  // What the handler answers a plain request, before the upgrade would be looked at.
  auto plain = client_->Get(path, stranger.headers);
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Not a member of this project\n");
  auto anonymous = client_->Get(path);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "Not authorized\n");

  HeaderList foreign = owner.headers;
  foreign.back() = {"Origin", "http://evil.example"};
  // Our own host and port with more after them is no origin at all.
  const std::string own = "http://127.0.0.1:" + std::to_string(env->Port());
  HeaderList extraPort = owner.headers;
  extraPort.back() = {"Origin", own + ":80"};
  HeaderList badPort = owner.headers;
  badPort.back() = {"Origin", own + "x"};
  struct Case {
    const char* what;
    HeaderList headers;
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"no session", {}, path, 401},
      {"a signed-in user who is no member", stranger.headers, path, 400},
      {"a project that does not exist", owner.headers, "/api/projects/ws/nosuchproject", 400},
      {"a member's cookie sent from another site", foreign, path, 403},
      {"an origin with a second port", extraPort, path, 403},
      {"an origin whose port is not a number", badPort, path, 403},
  };
  for (const Case& c : cases) {
    auto ws = WsClient::Connect(env->Port(), c.target, c.headers);
    ASSERT_FALSE(ws) << c.what;
    EXPECT_EQ(ws.error().status, c.status) << c.what;
  }
  EXPECT_EQ(hub().ClientCount(), before);
}

TEST_F(ProjectRelayApiTest, ABadOrOversizedMessageEndsOnlyItsSender) {
  const Page owner = signIn("strictowner");
  const std::string id = project(owner);
  auto stays = open(owner, id);
  ASSERT_TRUE(stays);

  // The limit itself is fine: 1024 bytes of message.
  const std::string full = message(std::string(1024 - message("").size(), 'f'));
  ASSERT_EQ(full.size(), 1024u);
  auto fine = open(owner, id);
  ASSERT_TRUE(fine);
  ASSERT_TRUE(fine->Send(full));
  for (auto* page : {stays.get(), fine.get()}) {
    EXPECT_EQ(page->Next().text, stamped(owner.user, std::string(1024 - message("").size(), 'f')));
  }

  for (const std::string& bad : {std::string("plain text"), std::string("42"),
                                 std::string(R"(["x"])"), std::string(R"({"properties":5})"),
                                 message(std::string(1024, 'o'))}) {
    const std::size_t before = hub().ClientCount();
    auto sender = open(owner, id);
    ASSERT_TRUE(sender);
    sender->Send(bad);
    expectEnded(*sender);
    EXPECT_TRUE(waitForClients(before)) << bad.substr(0, 40);
    expectNothingBefore(*stays, id);  // nothing of it came through
  }
}

TEST_F(ProjectRelayApiTest, APageFarBehindIsDroppedWithoutSlowingItsRoom) {
  const Page owner = signIn("busyowner");
  const std::string id = project(owner);
  auto slow = open(owner, id, {.readAtOnce = false, .receiveBufferBytes = 4096, .caFile = {}});
  auto quick = open(owner, id);
  ASSERT_TRUE(slow && quick);
  const std::size_t before = hub().ClientCount();

  // Sent one at a time, each awaited on the quick page, until the slow page's socket and then
  // its queue of 256 are full and the hub lets it go.
  const std::string filler(900, 'x');
  int sent = 0;
  for (; sent < 50000 && hub().ClientCount() == before; ++sent) {
    const std::string item = std::to_string(sent) + ":" + filler;
    ASSERT_TRUE(quick->Send(message(item)));
    const WsEvent e = quick->Next();
    ASSERT_EQ(e.kind, WsEvent::Kind::Message);
    ASSERT_EQ(e.text, stamped(owner.user, item));
  }
  ASSERT_EQ(hub().ClientCount(), before - 1) << "never dropped after " << sent << " messages";
  EXPECT_GT(sent, 256);
  ASSERT_TRUE(quick->Send(message("after")));
  EXPECT_EQ(quick->Next().text, stamped(owner.user, "after"));

  // The slow page still gets what was queued, then the close frame; never what came later.
  slow->StartReading();
  int items = 0;
  WsEvent e;
  while ((e = slow->Next(10s)).kind == WsEvent::Kind::Message) {
    EXPECT_EQ(e.text.find("after"), std::string::npos);
    items += static_cast<int>(std::count(e.text.begin(), e.text.end(), '\n')) + 1;
  }
  EXPECT_EQ(e.kind, WsEvent::Kind::Closed) << e.text;
  EXPECT_EQ(e.closeCode, 1005);  // a close frame with no payload
  EXPECT_EQ(items, sent - 1);    // only the message that did not fit is lost
}

}  // namespace
