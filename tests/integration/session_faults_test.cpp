// The session check when its stores fail: a Redis frozen with SIGSTOP (a private one, started
// here, so that no other suite is frozen with it) fails requests within the client's time-out
// and ends no session; an account row that is gone ends its session and drops the cookies.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "store/account_cache.h"
#include "store/sqlstore/user_store.h"
#include "support/api_env.h"
#include "support/process.h"
#include "support/silent_peer.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using orvalis::testing::ApiEnv;
using orvalis::testing::BackgroundProcess;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;
using orvalis::testing::SilentPeer;
using orvalis::testing::StderrCapture;
using orvalis::testing::TempDir;

std::string redisServerBinary() {
  for (const char* p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

// Thaws the process however the test ends, so that a failed check never leaves it frozen.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Frozen() { Thaw(); }
  void Thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

bool deletesCookies(const HttpResponse& res) {
  for (const auto& c : res.Headers("Set-Cookie")) {
    if (c.starts_with("OVAUTH=;") || c.starts_with("OVCSRF=;")) {
      return true;
    }
  }
  return false;
}

class SessionFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string binary = redisServerBinary();
    if (binary.empty()) return;
    const int port = orvalis::testing::FreePort();
    const std::string pidFile = (dir->path() / "redis.pid").string();
    redis = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{binary, "--bind", "127.0.0.1", "--port", std::to_string(port),
                                 "--save", "", "--appendonly", "no", "--daemonize", "no",
                                 "--pidfile", pidFile},
        dir->path().string());
    if (!redis->WaitForOutput("Ready to accept connections", 10s)) {
      ADD_FAILURE() << "redis-server did not start: " << redis->Out() << redis->Err();
      return;
    }
    std::ifstream(pidFile) >> redisPid;
    // The environment's stores are found through the service variables: this suite's Redis is
    // its own.
    ::setenv("OV_TEST_REDIS_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    env = ApiEnv::Start();
  }
  static void TearDownTestSuite() {
    env.reset();
    redis.reset();
  }

  void SetUp() override {
    if (redisServerBinary().empty()) GTEST_SKIP() << "no redis-server here";
    ASSERT_NE(env, nullptr);
    client_ = std::make_unique<HttpClient>(env->Port());
  }

  static bool sessionStored(const HeaderList& session) {
    const std::string cookie = session.front().second;  // "OVAUTH=<key>"
    return static_cast<bool>(env->app.Store.Auth->Get(cookie.substr(cookie.find('=') + 1)));
  }

  static inline std::unique_ptr<TempDir> dir = std::make_unique<TempDir>("ov-redis");
  static inline std::unique_ptr<BackgroundProcess> redis;
  static inline pid_t redisPid = -1;
  static inline std::unique_ptr<ApiEnv> env;
  std::unique_ptr<HttpClient> client_;
};

// While Redis is frozen every protected request fails within the Redis time-out with 503 and a
// Retry-After (the store is down, which says nothing of the session: a 401 would sign the page
// out), and neither the session nor its cookies are touched; once Redis is back
// the same session works again, on the check and in the handler.
TEST_F(SessionFaultsTest, FrozenRedisFailsInBoundedTimeAndSignsNobodyOut) {
  const auto user = env->AddUser("frozen");
  const HeaderList session = env->SignIn(user);
  ASSERT_EQ(client_->Get("/api/auth/session", session).status, 200);
  {
    ASSERT_GT(redisPid, 0);
    StderrCapture log;
    Frozen frozen(redisPid);
    for (const char* path : {"/api/auth/session", "/api/users/sessions"}) {
      const auto start = std::chrono::steady_clock::now();
      const HttpResponse res = client_->Get(path, session);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(res.status, 503) << path;
      EXPECT_EQ(res.Header("Retry-After"), "2") << path;
      EXPECT_FALSE(deletesCookies(res)) << path;
      EXPECT_LT(took, 10s) << path;
    }
    frozen.Thaw();
    EXPECT_NE(log.Text().find("redis: "), std::string::npos) << "the failure is logged";
  }
  EXPECT_TRUE(sessionStored(session));
  EXPECT_EQ(client_->Get("/api/auth/session", session).status, 200);
  EXPECT_EQ(client_->Get("/api/users/sessions", session).status, 200);
}

// The account lookup failing (a database that never answers) is 503 with Retry-After, never
// the route's 404 for an account that is not there, and ends nothing; the session works again
// once the database does.
TEST_F(SessionFaultsTest, FailedAccountLookupSignsNobodyOut) {
  const auto user = env->AddUser("lookup");
  const HeaderList session = env->SignIn(user);
  SilentPeer peer;
  auto silent = platform::mysql::Pool::Open("u:p@tcp(127.0.0.1:" + std::to_string(peer.Port()) +
                                            ")/x?timeout=1s&readTimeout=1s&writeTimeout=1s");
  ASSERT_TRUE(silent) << silent.error();
  const auto users = env->app.Store.User;
  env->app.Store.User = std::make_shared<orvalis::sqlstore::userRepository>(*silent);
  const HttpResponse res = client_->Get("/api/auth/session", session);
  env->app.Store.User = users;
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.Header("Retry-After"), "2");
  EXPECT_FALSE(deletesCookies(res));
  EXPECT_TRUE(sessionStored(session));
  EXPECT_EQ(client_->Get("/api/auth/session", session).status, 200);
}

// A sign-in whose account lookup fails answers the fixed message: the driver's text, which
// names the database server, goes to the log only.
TEST_F(SessionFaultsTest, FailedSignInLookupKeepsTheDriverTextInTheLog) {
  SilentPeer peer;
  auto silent = platform::mysql::Pool::Open("u:p@tcp(127.0.0.1:" + std::to_string(peer.Port()) +
                                            ")/x?timeout=1s&readTimeout=1s&writeTimeout=1s");
  ASSERT_TRUE(silent) << silent.error();
  StderrCapture log;
  const auto users = env->app.Store.User;
  env->app.Store.User = std::make_shared<orvalis::sqlstore::userRepository>(*silent);
  const HttpResponse res =
      client_->Post("/api/auth/login", R"({"email":"who@example.org","password":"secret"})");
  env->app.Store.User = users;
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "failed to log in\n");
  EXPECT_NE(log.Text().find("mysql "), std::string::npos) << log.Text();
}

// An unknown cookie is refused without an error line: anyone can send one, at any rate.
TEST_F(SessionFaultsTest, UnknownCookieIsNoErrorLine) {
  StderrCapture log;
  const HeaderList unknown{{"Cookie", "OVAUTH=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}};
  const HttpResponse res = client_->Get("/api/auth/session", unknown);
  EXPECT_EQ(res.status, 401);
  EXPECT_FALSE(deletesCookies(res));
  EXPECT_EQ(log.Text(), "");
}

// A session whose account row is gone is ended: 401, the key deleted, both cookies dropped.
TEST_F(SessionFaultsTest, SessionOfAMissingAccountEnds) {
  const auto user = env->AddUser("removed");
  const HeaderList session = env->SignIn(user);
  ASSERT_EQ(client_->Get("/api/auth/session", session).status, 200);
  ASSERT_TRUE(env->db.Pool()->Exec("DELETE FROM users WHERE id = ?", {user.ID}));
  // A row removed by hand, behind the store, is seen once the server's kept copy lapses (a few
  // seconds); the test does not wait for that and drops the copy as a change would.
  env->app.Store.Accounts->Forget(user.ID);
  const HttpResponse res = client_->Get("/api/auth/session", session);
  EXPECT_EQ(res.status, 401);
  EXPECT_TRUE(deletesCookies(res));
  EXPECT_FALSE(sessionStored(session));
}

}  // namespace
