// Where requests run: answers that need no store (the front-end's files, fixed answers, the
// session check's refusal of a request without a usable session cookie) come from the I/O
// threads, so they arrive while every worker is held; and that refusal is byte for byte the one
// the session store's own "no such session" gives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "app/app.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "utils/utils.h"

namespace {

using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;
using platform::http::Request;
using platform::http::Response;

constexpr std::string_view kNotAuthorized = "Not authorized\n";
constexpr std::size_t kWorkers = 2;

// Cookies that no session can be stored under, and one of the right shape that names none.
const std::vector<std::pair<std::string, HeaderList>> kSessionless = {
    {"no cookie", {}},
    {"other cookies", {{"Cookie", "OVCSRF=abc; theme=dark"}}},
    {"empty", {{"Cookie", "OVAUTH="}}},
    {"short", {{"Cookie", "OVAUTH=x"}}},
    {"not hex", {{"Cookie", "OVAUTH=zzzzzzzz-zzzz-4zzz-8zzz-zzzzzzzzzzzz"}}},
    {"no hyphens", {{"Cookie", "OVAUTH=0123456789abcdef0123456789abcdef0123"}}},
};

// A server with no stores whose two workers a test can hold with GET "/test/hold".
class HttpDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "dist");
    std::ofstream(dir_.path() / "dist" / "index.html") << "<!doctype html>";
    std::ofstream(dir_.path() / "dist" / "small.txt") << std::string(100, 's');
    app_.ConfigStore.Config->SetDefaults();
    app_.Server = orvalis::NewServer();
    app_.Server.FrontendDir = (dir_.path() / "dist").string();
    app_.Server.Options.workers = kWorkers;
    app_.Server.Router->Get("/test/hold", [this](Request&) {
      std::unique_lock lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
      Response res;
      res.SetBody("held");
      return res;
    });
    orvalis::InitAPI(app_);
    auto server = app_.Server.Launch("127.0.0.1:0");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }

  void TearDown() override { release(); }

  // Takes every worker with a request that waits until release().
  void holdEveryWorker() {
    for (std::size_t i = 0; i < kWorkers; ++i) {
      holders_.emplace_back([this] {
        HttpClient c(server_->Port());
        if (c.Get("/test/hold").body == "held") {
          ++answeredHolds_;
        }
      });
    }
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10),
                                  [this] { return held_ == kWorkers; }));
  }

  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    holders_.clear();
  }

  orvalis::testing::TempDir dir_{"ov-dispatch"};
  orvalis::App app_;
  std::unique_ptr<platform::http::HttpServer> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool released_ = false;
  std::atomic<int> answeredHolds_{0};
  std::vector<std::jthread> holders_;
};

TEST_F(HttpDispatchTest, AnswersThatNeedNoStoreArriveWhileEveryWorkerIsHeld) {
  holdEveryWorker();
  HttpClient c(server_->Port());

  const auto file = c.Get("/static/small.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, std::string(100, 's'));
  const auto index = c.Get("/some/client/route");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html>");
  EXPECT_EQ(index.Header("Cache-Control"), "no-cache");
  const auto wrongMethod = c.Post("/api/auth/session", "");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body, "");

  for (const auto& [name, headers] : kSessionless) {
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/auth/session"},
             {"POST", "/api/auth/logout"},
             {"GET", "/api/files/get-drive"},
             {"GET", "/api/users/sessions"}}) {
      const auto res = c.Send(method, target, "", headers);
      EXPECT_EQ(res.status, 401) << name << " " << target;
      EXPECT_EQ(res.body, kNotAuthorized) << name << " " << target;
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << name;
      EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff") << name;
      EXPECT_FALSE(res.HasHeader("Set-Cookie")) << name;
    }
  }

  // An upload without a session is refused before its body is read, and the connection ends.
  HttpClient uploader(server_->Port());
  const auto upload = uploader.Post(
      "/api/files/upload", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b--\r\n",
      {{"Content-Type", "multipart/form-data; boundary=b"}});
  EXPECT_EQ(upload.status, 401);
  EXPECT_EQ(upload.body, kNotAuthorized);
  EXPECT_EQ(upload.Header("Connection"), "close");
  // So is a JSON body: its head alone tells there is no session to read it for.
  HttpClient sender(server_->Port());
  const auto rename = sender.Post("/api/files/rename", R"({"Id":"x","Name":"y"})",
                                  {{"Content-Type", "application/json"}});
  EXPECT_EQ(rename.status, 401);
  EXPECT_EQ(rename.body, kNotAuthorized);
  EXPECT_EQ(rename.Header("Connection"), "close");

  EXPECT_EQ(answeredHolds_.load(), 0) << "every answer above came while the workers were held";
  release();
  EXPECT_EQ(answeredHolds_.load(), static_cast<int>(kWorkers));
}

// Over the real stores: a request whose cookie cannot name a session gets exactly what one
// naming a session that does not exist gets from the session store, and a live session passes.
class HttpDispatchStoreTest : public orvalis::testing::ApiSuite {};

TEST_F(HttpDispatchStoreTest, RefusalWithoutSessionIsTheStoresRefusal) {
  const auto withoutDate = [](HeaderList h) {
    std::erase_if(h, [](const auto& field) { return field.first == "Date"; });
    return h;
  };
  const HeaderList unknown{{"Cookie", "OVAUTH=" + orvalis::utils::NewUUID()}};
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/auth/session"}, {"POST", "/api/auth/logout"},
           {"GET", "/api/files/get-drive"}}) {
    const auto expected = client_->Send(method, target, "", unknown);
    ASSERT_EQ(expected.status, 401) << target;
    ASSERT_EQ(expected.body, kNotAuthorized) << target;
    for (const auto& [name, headers] : kSessionless) {
      const auto res = client_->Send(method, target, "", headers);
      EXPECT_EQ(res.status, expected.status) << name << " " << target;
      EXPECT_EQ(res.body, expected.body) << name << " " << target;
      EXPECT_EQ(withoutDate(res.headers), withoutDate(expected.headers)) << name << " " << target;
    }
  }
  const auto user = env->AddUser("dispatch");
  EXPECT_EQ(client_->Get("/api/auth/session", env->SignIn(user)).status, 200);
}

}  // namespace
