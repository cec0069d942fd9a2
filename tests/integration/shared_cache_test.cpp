// The server behind a shared cache: a real nginx in front of it, set to keep every 200 answer
// for ten minutes whatever the request's cookies, as common proxy set-ups are. What depends on
// the caller (a session, a link pass) and the document the document server fetches must never
// come out of that cache for someone else, or stale after a save.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <boost/json.hpp>

#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/doc_server.h"
#include "support/process.h"

namespace {

using orvalis::File;
using orvalis::User;
using orvalis::testing::BackgroundProcess;
using orvalis::testing::DocServer;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;

// The one secret given both to the document server and to the office settings, so both sides hold
// the same value.
constexpr const char* kSecret = "cache-test-secret";

// Returns true once a TCP connect to the loopback port succeeds, which tells when nginx listens.
// The socket is closed either way.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx with proxy_cache on a loopback port below the ephemeral range, in front of `upstream`.
class CachingProxy {
 public:
  // Tries up to 8 random ports in 20000 to 31999 (20000 plus a value below 12000). Each port is
  // polled up to 100 times, 50 ms apart, about 5 s, and an nginx that has already exited ends that
  // wait early. The result is nullptr when every attempt fails.
  static std::unique_ptr<CachingProxy> Start(const std::string& dir, std::uint16_t upstream) {
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 8; ++attempt) {
      const auto port = static_cast<std::uint16_t>(20000 + pick() % 12000);
      auto proxy = std::unique_ptr<CachingProxy>(new CachingProxy(dir, upstream, port));
      // The Pid check skips polling when the process never started.
      for (int i = 0; i < 100 && proxy->process_->Pid() > 0; ++i) {
        if (accepts(port)) return proxy;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Wait with zero time returns -1 while nginx still runs, so any other value means it
        // exited and the next port is tried.
        if (proxy->process_->Wait(std::chrono::seconds(0)) != -1) break;  // port taken
      }
    }
    return nullptr;
  }
  std::uint16_t Port() const { return port_; }

 private:
  CachingProxy(const std::string& dir, std::uint16_t upstream, std::uint16_t port) : port_(port) {
    std::filesystem::create_directories(dir + "/tmp");
    std::filesystem::create_directories(dir + "/cache");
    // daemon off and master_process off keep nginx a single foreground process that
    // BackgroundProcess runs. The pid file, logs, temp paths and cache all live under dir.
    // proxy_cache_valid 200 10m keeps every 200 for ten minutes, and X-Cache reports the cache
    // status, which the tests print when an answer is wrong.
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log;\nevents {}\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir << "/tmp;\n"
        << "  proxy_cache_path " << dir << "/cache keys_zone=shared:1m;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    location / {\n"
        << "      proxy_pass http://127.0.0.1:" << upstream << ";\n"
        << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
        << "      proxy_cache shared;\n      proxy_cache_valid 200 10m;\n"
        << "      add_header X-Cache $upstream_cache_status;\n    }\n  }\n}\n";
    // Started through /usr/bin/env, so nginx is found on the PATH, with -p making dir its prefix.
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/env", "nginx", "-c", dir + "/nginx.conf", "-p", dir}, dir);
  }

  std::uint16_t port_;
  std::unique_ptr<BackgroundProcess> process_;
};

class SharedCacheTest : public orvalis::testing::ApiSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartEnv());
    docs = DocServer::Start(kSecret);
    ASSERT_NE(docs, nullptr);
    // The office settings are switched on, with callbacks aimed straight at the server's own port
    // and not through the proxy.
    auto& office = env->app.ConfigStore.Config->OfficeSettings;
    office.Secret = kSecret;
    office.Callbacks = "http://127.0.0.1:" + std::to_string(env->Port());
    office.Host = docs->Url("");
    office.Enable = true;
    proxy = CachingProxy::Start(env->dir.str() + "/nginx", env->Port());
    ASSERT_NE(proxy, nullptr) << "nginx did not start";
  }
  // The proxy goes first, then the document server, then the environment.
  static void TearDownTestSuite() {
    proxy.reset();
    docs.reset();
    env.reset();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiSuite::SetUp());
    ASSERT_NE(proxy, nullptr);
    // cached_ goes through nginx, while client_ from ApiSuite goes straight to the server, so a
    // test can set things up directly and read them through the cache.
    cached_ = std::make_unique<HttpClient>(proxy->Port());
  }

  static inline std::unique_ptr<DocServer> docs;
  static inline std::unique_ptr<CachingProxy> proxy;
  std::unique_ptr<HttpClient> cached_;
};

TEST_F(SharedCacheTest, ASignedInAnswerIsNeverServedToAnotherCaller) {
  const User alice = env->AddUser("Alice");
  const User bob = env->AddUser("Bob");
  const HeaderList aliceAuth = env->SignIn(alice), bobAuth = env->SignIn(bob);
  const File f = env->AddItem(alice, env->root, "secret.txt", false, "alice's bytes");

  auto mine = cached_->Get("/api/files/download/" + f.ID, aliceAuth);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.body, "alice's bytes");
  // Alice's download is marked private, no-cache and Vary: Cookie. The anonymous request and Bob's
  // request through the same cache must get 401 and 404, not her cached bytes.
  EXPECT_EQ(mine.Header("Cache-Control"), "private, no-cache");
  EXPECT_EQ(mine.Header("Vary"), "Cookie");
  auto anonymous = cached_->Get("/api/files/download/" + f.ID);
  EXPECT_EQ(anonymous.status, 401) << anonymous.Header("X-Cache");
  EXPECT_EQ(anonymous.Header("Cache-Control"), "private, no-cache");
  auto other = cached_->Get("/api/files/download/" + f.ID, bobAuth);
  EXPECT_EQ(other.status, 404) << other.Header("X-Cache");

  // The session route answers 200 for both callers, so Bob's answer must carry his own id and not
  // Alice's cached one.
  auto first = cached_->Get("/api/auth/session", aliceAuth);
  ASSERT_EQ(first.status, 200) << first.body;
  auto second = cached_->Get("/api/auth/session", bobAuth);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(boost::json::parse(second.body).at("id").as_string(), bob.ID)
      << second.Header("X-Cache");
}

TEST_F(SharedCacheTest, AProtectedLinkOpensOnlyWithItsPass) {
  const User owner = env->AddUser("Olga");
  const HeaderList ownerAuth = env->SignIn(owner);
  const File f = env->AddItem(owner, env->root, "linked.txt", false, "linked bytes");
  // The link and its pass cookie are made straight on the server; only the downloads go through
  // the cache.
  auto made = client_->Post("/api/link/share",
                            boost::json::serialize(boost::json::object{
                                {"Item", f.ID}, {"PasswordProtected", true},
                                {"Password", "s3cret"}, {"AllowDownload", true}}),
                            ownerAuth);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token(boost::json::parse(made.body).at("id").as_string());
  auto given = client_->Post("/api/auth/password",
                             R"({"ID":")" + token + R"(","Password":"s3cret"})");
  const std::string pass = orvalis::testing::CookieValue(given, "password");
  ASSERT_FALSE(pass.empty());

  auto opened = cached_->Get("/api/public/download/" + token, {{"Cookie", "password=" + pass}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, "linked bytes");
  EXPECT_EQ(opened.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(opened.Header("Vary"), "Cookie");
  // Without the cookie the same URL must get 403, not the 200 cached for the pass holder.
  auto stranger = cached_->Get("/api/public/download/" + token);
  EXPECT_EQ(stranger.status, 403) << stranger.Header("X-Cache");
}

TEST_F(SharedCacheTest, TheDocumentServerFetchesTheSavedDocument) {
  const User owner = env->AddUser("Otto");
  const HeaderList ownerAuth = env->SignIn(owner);
  const File f = env->AddItem(owner, env->root, "edited.docx", false, "before");
  // The item's type is set to a word-processing document so that the office config route serves
  // it.
  env->Rows("UPDATE file_cache SET type = ? WHERE id = ?",
            {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", f.ID});
  auto config = client_->Get("/api/office/get-config/" + f.ID, ownerAuth);
  ASSERT_EQ(config.status, 200) << config.body;
  const std::string key(boost::json::parse(config.body).at("document").at("key").as_string());

  // The document server fetches through the proxy, and the answer is marked no-cache.
  auto before = docs->Fetch(proxy->Port(), f.ID);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.body, "before");
  EXPECT_EQ(before.Header("Cache-Control"), "no-cache");
  docs->SetDocument("saved", "after");
  // The callback, with status 2 and the URL of the saved copy, goes straight to the server, which
  // takes the new bytes from the document server.
  auto saved = docs->Callback(env->Port(), key, 2, docs->Url("/edited/saved"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(client_->Get("/api/office/get-config/" + f.ID, ownerAuth).status, 200);
  auto after = docs->Fetch(proxy->Port(), f.ID);
  // The fetch after the save goes through the same cache and must get the new bytes, not the
  // earlier ones.
  EXPECT_EQ(after.body, "after") << after.Header("X-Cache");
}

}  // namespace
