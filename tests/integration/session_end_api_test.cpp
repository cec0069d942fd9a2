// The end of a session over real HTTP: whichever way it ends (sign-out, sign-out from the
// sessions list, the account switched off), its notification websockets are closed at once and
// its cookie no longer passes the session check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/auth.h"
#include "app/hub.h"
#include "store/user_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace {

using namespace std::chrono_literals;
using namespace orvalis;
using orvalis::testing::ApiSuite;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::WsClient;
using orvalis::testing::WsEvent;

constexpr const char* kWsPath = "/api/notifications/ws/notifications";

// The session key of the headers ApiEnv::SignIn gives.
std::string sessionKey(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "Cookie") return value.substr(std::string("OVAUTH=").size());
  }
  return "";
}

class SessionEndApiTest : public ApiSuite {
 public:
  using ApiSuite::client_;  // reached by the cases of the table below

  Hub& hub() { return *env->app.Server.NotificationHub; }

  void waitForClients(std::size_t n) {
    orvalis::testing::WaitUntil([this, n] { return hub().ClientCount() == n; });
    EXPECT_EQ(hub().ClientCount(), n);
  }

  std::unique_ptr<WsClient> openTab(const HeaderList& session) {
    const std::size_t before = hub().ClientCount();
    HeaderList h = session;
    h.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(env->Port()));
    auto tab = WsClient::Connect(env->Port(), kWsPath, h);
    EXPECT_TRUE(tab) << (tab ? "" : tab.error().text);
    if (!tab) return nullptr;
    waitForClients(before + 1);
    return std::move(*tab);
  }
};

// Each way a session ends closes the tabs opened in it, and only those: a second session of the
// same user keeps its tab and still receives pushes.
TEST_F(SessionEndApiTest, EndingASessionClosesItsWebsocketsAtOnce) {
  struct Case {
    const char* how;
    std::function<void(SessionEndApiTest&, const User&, const HeaderList&)> end;
  };
  const Case cases[] = {
      {"sign-out",
       [](SessionEndApiTest& t, const User&, const HeaderList& s) {
         EXPECT_EQ(t.client_->Post("/api/auth/logout", "", s).status, 303);
       }},
      {"sign-out from the sessions list",
       [](SessionEndApiTest& t, const User&, const HeaderList& s) {
         const std::string handle = utils::HashSha256(sessionKey(s));
         EXPECT_EQ(t.client_->Post("/api/users/sessions/" + handle + "/log-out", "", s).status,
                   200);
       }},
      {"the account's sessions ended",
       [](SessionEndApiTest&, const User& u, const HeaderList&) {
         EXPECT_EQ(DeleteUserSessions(env->app, u), std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const User u = env->AddUser("ends");
    const HeaderList ending = env->SignIn(u);
    auto tab = openTab(ending);
    ASSERT_NE(tab, nullptr);
    const std::size_t open = hub().ClientCount();

    c.end(*this, u, ending);
    EXPECT_EQ(tab->Next(2s).kind, WsEvent::Kind::Closed);
    waitForClients(open - 1);
    hub().Broadcast("after the end", u.ID);
    EXPECT_NE(tab->Next(200ms).kind, WsEvent::Kind::Message);
    EXPECT_EQ(client_->Get("/api/auth/session", ending).status, 401);
  }
}

TEST_F(SessionEndApiTest, ASecondSessionKeepsItsTab) {
  const User u = env->AddUser("twice");
  const HeaderList first = env->SignIn(u);
  const HeaderList second = env->SignIn(u);
  auto ending = openTab(first);
  auto staying = openTab(second);
  ASSERT_TRUE(ending && staying);
  EXPECT_EQ(client_->Post("/api/auth/logout", "", first).status, 303);
  EXPECT_EQ(ending->Next(2s).kind, WsEvent::Kind::Closed);
  hub().Broadcast("still here", u.ID);
  const WsEvent e = staying->Next(2s);
  EXPECT_EQ(e.kind, WsEvent::Kind::Message);
  EXPECT_EQ(e.text, "still here");
}

// An account switched off by any means has its existing sessions refused by the session check,
// which then ends them and their tabs.
TEST_F(SessionEndApiTest, ADeactivatedAccountsSessionsAreRefused) {
  const User u = env->AddUser("off");
  const HeaderList session = env->SignIn(u);
  auto tab = openTab(session);
  ASSERT_NE(tab, nullptr);
  ASSERT_EQ(client_->Get("/api/auth/session", session).status, 200);

  ASSERT_TRUE(env->app.Store.User->DeactivateUser(u.ID, 0));  // toggles: 0 switches it off
  for (const char* path : {"/api/auth/session", "/api/users/sessions"}) {
    const auto res = client_->Get(path, session);
    EXPECT_EQ(res.status, 401) << path;
    EXPECT_EQ(res.body, "Not authorized\n") << path;
  }
  EXPECT_EQ(tab->Next(2s).kind, WsEvent::Kind::Closed);
}

// Many sessions checked at once (their account reads go to the database together) each come
// back with their own account, and none outlives its end: a session signed out while the others
// are checked, and an account switched off meanwhile, are refused from the next request on.
TEST_F(SessionEndApiTest, SessionsCheckedTogetherKeepTheirOwnAccountAndEndAtOnce) {
  constexpr int kUsers = 5;
  constexpr int kClients = 40;
  constexpr int kRounds = 15;
  std::vector<User> users;
  std::vector<HeaderList> sessions;
  for (int i = 0; i < kUsers; ++i) {
    users.push_back(env->AddUser("together" + std::to_string(i)));
    sessions.push_back(env->SignIn(users.back()));
  }
  const User& signedOut = users[0];
  const User& switchedOff = users[1];
  std::atomic<bool> ended{false};
  std::atomic<int> wrongAccount{0}, refusedLive{0}, passedEnded{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpClient client(env->Port());
      const int u = c % kUsers;
      for (int round = 0; round < kRounds; ++round) {
        const bool endedBefore = ended.load();
        const auto res = client.Get("/api/auth/session", sessions[static_cast<std::size_t>(u)]);
        const bool mayBeEnded = u == 0 || u == 1;
        if (res.status == 200) {
          if (res.body.find("\"id\":\"" + users[static_cast<std::size_t>(u)].ID + "\"") ==
              std::string::npos) {
            ++wrongAccount;
          }
          if (mayBeEnded && endedBefore) ++passedEnded;
        } else if (!mayBeEnded) {
          ++refusedLive;
        }
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(client_->Post("/api/auth/logout", "", sessions[0]).status, 303);
  ASSERT_TRUE(env->app.Store.User->DeactivateUser(switchedOff.ID, 0));
  ended = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrongAccount.load(), 0);
  EXPECT_EQ(refusedLive.load(), 0);
  EXPECT_EQ(passedEnded.load(), 0);
  for (const User* gone : {&signedOut, &switchedOff}) {
    const auto& session = gone == &signedOut ? sessions[0] : sessions[1];
    EXPECT_EQ(client_->Get("/api/auth/session", session).status, 401) << gone->Username;
  }
}

}  // namespace
