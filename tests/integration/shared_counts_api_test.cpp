// Two server processes on one database and one Redis count as one: wrong passwords and link
// passwords guessed by turns on both lock after as many tries as on one, and a user's
// websockets and archives are capped over both, a closed one freeing its place on the other.
// While the shared counts cannot be reached, a process still counts failed sign-ins itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/api.h"
#include "app/user_places.h"
#include "store/redisstore/counter_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/bytes.h"
#include "support/http_client.h"
#include "support/raw_conn.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using orvalis::File;
using orvalis::User;
using orvalis::testing::ApiEnv;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::LoginBody;
using orvalis::testing::RawConn;
using orvalis::testing::WsClient;

constexpr const char* kWrongPassword = "Wrong horse 9!";
constexpr int kTries = 3;

class SharedCountsApiTest : public orvalis::testing::TwoServersSuite {
 protected:

  void SetUp() override {
    ASSERT_TRUE(one && two);
    for (ApiEnv* e : servers()) {
      e->app.Limits.LoginFailuresPerAddress = kTries;
      e->app.Limits.LoginFailuresPerClient = 100;
    }
  }
  void TearDown() override {
    for (ApiEnv* e : servers()) e->app.Limits = orvalis::AppLimits{};
  }

  static std::vector<ApiEnv*> servers() { return {one.get(), two.get()}; }

  // The servers by turns, `n` times: one, two, one, ...; or `one` alone.
  static std::vector<ApiEnv*> turns(int n, bool alternate) {
    std::vector<ApiEnv*> out;
    for (int i = 0; i < n; ++i) out.push_back(alternate && i % 2 == 1 ? two.get() : one.get());
    return out;
  }

  static std::unique_ptr<WsClient> tab(const ApiEnv& on, const HeaderList& auth, int* status) {
    HeaderList h = auth;
    h.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(on.Port()));
    auto c = WsClient::Connect(on.Port(), "/api/notifications/ws/notifications", h);
    *status = c ? 101 : c.error().status;
    return c ? std::move(*c) : nullptr;
  }

  // An archive download whose client reads the head and then nothing: the archive stays being
  // written, holding its place. The connection, and the status of the answer.
  static std::unique_ptr<RawConn> stalledArchive(const ApiEnv& on, const File& folder,
                                                 const HeaderList& auth, int* status) {
    auto conn = std::make_unique<RawConn>(on.Port(), nullptr, 4096);
    std::string head = "GET /api/files/download/" + folder.ID + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : auth) head += name + ": " + value + "\r\n";
    EXPECT_TRUE(conn->Send(head + "\r\n"));
    *status = orvalis::testing::StatusOf(conn->ReadHead(5s));
    return conn;
  }

};

TEST_F(SharedCountsApiTest, WrongPasswordsLockAfterAsManyTriesWhicheverServerTakesThem) {
  for (const bool alternate : {false, true}) {
    SCOPED_TRACE(alternate ? "by turns on both servers" : "on one server");
    const User ann = one->AddUser("ann");
    for (ApiEnv* on : turns(kTries, alternate)) {
      HttpClient http(on->Port());
      EXPECT_EQ(http.Post("/api/auth/login", LoginBody(ann.Email, kWrongPassword)).status, 401);
    }
    // Locked on both, the right password included; another account signs in.
    for (ApiEnv* on : servers()) {
      HttpClient http(on->Port());
      EXPECT_EQ(on->LogIn(ann.Email, "", {}, &http).res.status, 429) << on->Port();
      EXPECT_EQ(on->LogIn(on->AddUser("bob").Email, "", {}, &http).res.status, 200);
    }
  }
}

TEST_F(SharedCountsApiTest, LinkPasswordGuessesLockAfterAsManyTriesWhicheverServerTakesThem) {
  const User owner = one->AddUser("olga");
  const HeaderList auth = one->SignIn(owner);
  for (const bool alternate : {false, true}) {
    SCOPED_TRACE(alternate ? "by turns on both servers" : "on one server");
    const File file = one->AddItem(owner, one->root, orvalis::testing::UniqueName("locked"),
                                   false, "secret");
    const std::string body = boost::json::serialize(boost::json::object{
        {"Item", file.ID}, {"PasswordProtected", true}, {"Password", "right"},
        {"Expiration", ""}, {"Message", ""}, {"AllowDownload", true}, {"AllowUpload", false}});
    const auto made = HttpClient(one->Port()).Post("/api/link/share", body, auth);
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string token(boost::json::parse(made.body).at("id").as_string());
    const auto guess = [&](const ApiEnv& on, const std::string& password) {
      return HttpClient(on.Port())
          .Post("/api/auth/password", boost::json::serialize(boost::json::object{
                                          {"ID", token}, {"Password", password}}))
          .status;
    };
    for (ApiEnv* on : turns(kTries, alternate)) EXPECT_EQ(guess(*on, "wrong"), 401);
    for (ApiEnv* on : servers()) EXPECT_EQ(guess(*on, "right"), 429) << on->Port();
  }
}

TEST_F(SharedCountsApiTest, AUsersWebsocketsOnBothServersStopAtTheCap) {
  constexpr std::size_t kCap = 3;
  std::vector<std::shared_ptr<orvalis::UserPlaces>> saved;
  for (ApiEnv* e : servers()) {
    saved.push_back(e->app.Server.WebSocketSlots);
    e->app.Server.WebSocketSlots =
        std::make_shared<orvalis::UserPlaces>(orvalis::kWebSocketPlaces, kCap);
  }
  const User ann = one->AddUser("ann");
  const HeaderList auth = one->SignIn(ann);
  std::vector<std::unique_ptr<WsClient>> open;
  int status = 0;
  for (ApiEnv* on : turns(kCap, true)) {
    open.push_back(tab(*on, auth, &status));
    EXPECT_EQ(status, 101);
  }
  for (ApiEnv* on : servers()) {
    EXPECT_FALSE(tab(*on, auth, &status));
    EXPECT_EQ(status, 503) << on->Port();
  }
  const User bob = one->AddUser("bob");
  auto other = tab(*two, one->SignIn(bob), &status);
  EXPECT_EQ(status, 101) << "the cap is the user's, not everyone's";

  // A tab closed on the first server gives its place to one on the second.
  open.front().reset();
  std::unique_ptr<WsClient> again;
  EXPECT_TRUE(orvalis::testing::WaitUntil(
      [&] {
        again = tab(*two, auth, &status);
        return again != nullptr;
      },
      5s, 50ms));
  EXPECT_FALSE(tab(*one, auth, &status));
  EXPECT_EQ(status, 503);
  for (std::size_t i = 0; i < saved.size(); ++i) servers()[i]->app.Server.WebSocketSlots = saved[i];
}

TEST_F(SharedCountsApiTest, AUsersArchivesOnBothServersStopAtTheCapAndAClosedOneFreesItsPlace) {
  ASSERT_EQ(one->app.Server.ArchiveSlots->PerUser(), 2u);
  const User ann = one->AddUser("ann");
  const HeaderList auth = one->SignIn(ann);
  const File folder = one->AddItem(ann, one->root, "Big", true);
  // Far more than the sockets buffer: the archive waits on its client.
  (void)one->AddItem(ann, folder, "noise.bin", false,
                     orvalis::testing::PatternedBytes(24u << 20, 7));
  int status = 0;
  auto first = stalledArchive(*one, folder, auth, &status);
  EXPECT_EQ(status, 200);
  auto second = stalledArchive(*two, folder, auth, &status);
  EXPECT_EQ(status, 200);
  for (ApiEnv* on : servers()) {
    const auto refused = HttpClient(on->Port()).Get("/api/files/download/" + folder.ID, auth);
    EXPECT_EQ(refused.status, 429) << on->Port();
    EXPECT_EQ(refused.body, "Too many archives at once\n");
  }

  // The client of the first server goes: its archive ends there and frees a place on the other.
  first->Close();
  std::unique_ptr<RawConn> third;
  EXPECT_TRUE(orvalis::testing::WaitUntil(
      [&] {
        third = stalledArchive(*two, folder, auth, &status);
        return status == 200;
      },
      10s, 100ms));
  EXPECT_EQ(HttpClient(one->Port()).Get("/api/files/download/" + folder.ID, auth).status, 429);
}

// Shared counts that cannot be reached leave no sign-in unthrottled: the process counts the
// failures itself and says so.
TEST_F(SharedCountsApiTest, WithoutTheSharedCountsAProcessCountsFailuresItself) {
  orvalis::testing::TempDir dir("ov-counts-down");
  orvalis::App app;
  app.Limits = one->app.Limits;
  app.ConfigStore.Config->SetDefaults();
  app.Store.Auth = one->app.Store.Auth;
  app.Store.User = one->app.Store.User;
  platform::redis::Options dead;
  dead.Address = "127.0.0.1:1";  // nothing listens there
  auto client = platform::redis::Client::New(dead);
  ASSERT_TRUE(client) << client.error();
  app.Store.Counters = std::make_shared<orvalis::redisstore::redisCounters>(*client, "down:");
  app.Server = orvalis::NewServer();
  app.Server.FrontendDir = dir.str();
  orvalis::InitAPI(app);
  auto server = app.Server.Launch("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  HttpClient http((*server)->Port());
  const User ann = one->AddUser("ann");

  orvalis::testing::StderrCapture log;
  for (int i = 0; i < kTries; ++i) {
    EXPECT_EQ(http.Post("/api/auth/login", LoginBody(ann.Email, kWrongPassword)).status, 401);
  }
  EXPECT_EQ(http.Post("/api/auth/login", LoginBody(ann.Email, orvalis::testing::kTestPassword))
                .status,
            429);
  const std::string lines = log.Text();
  EXPECT_NE(lines.find("counting in this process alone"), std::string::npos) << lines;
}

}  // namespace
