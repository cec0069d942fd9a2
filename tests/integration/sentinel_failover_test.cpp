// A Redis primary lost under load: two server processes configured with three Sentinels keep
// their users signed in while the Sentinels promote the replica, and again when the old primary
// comes back empty and is made a replica. Throughout, session checks, sign-ins and pushes (a
// websocket text on one process, heard on the other through Redis) run on both processes; no
// answer may be 401 (a sign-out) or 500, and within 15 s of each change every live session
// answers 200, a sign-in succeeds and a push arrives.
//
// The test starts its own Redis set (primary, replica, three Sentinels, on free loopback ports
// below the ephemeral range) and its own two servers; only MariaDB comes from the test services.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/redis/client.h"
#include "support/api_env.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace fs = std::filesystem;
using namespace orvalis::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMaster = "ovfailover";

// A loopback port below the ephemeral range that nothing listens on now.
int freeLowPort(std::set<int>& taken) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    const int port = pick(rng);
    if (taken.contains(port)) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    if (free) {
      taken.insert(port);
      return port;
    }
  }
}

std::string redisBinary() {
  return fs::exists("/usr/bin/redis-sentinel") ? "/usr/bin/redis-sentinel"
                                                : "/usr/bin/redis-server";
}

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// One command to a Redis server or Sentinel; an empty reply when it cannot be asked.
platform::redis::Reply ask(int port, const std::vector<std::string>& args) {
  platform::redis::Options o;
  o.Address = addr(port);
  o.DialTimeout = 500ms;
  o.ReadTimeout = 500ms;
  auto c = platform::redis::Client::New(o);
  if (!c) return {};
  auto r = (*c)->Command(args);
  return r ? *r : platform::redis::Reply{};
}

bool isPrimary(int port) {
  auto role = ask(port, {"ROLE"});
  return !role.elements.empty() && role.elements[0].text == "master";
}

bool isReplica(int port) {
  auto role = ask(port, {"ROLE"});
  return !role.elements.empty() && role.elements[0].text == "slave";
}

// The port the Sentinel names as the primary, 0 when it names none.
int namedPrimary(int sentinel) {
  auto r = ask(sentinel, {"SENTINEL", "get-master-addr-by-name", kMaster});
  if (r.elements.size() != 2) return 0;
  return std::stoi(r.elements[1].text);
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// What the load saw: every answer with its time, and when pushes arrived.
struct Answer {
  Clock::time_point at;
  std::string what;  // "session <i>", "sign-in"
  int status;
};

class SentinelFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::set<int> taken;
    primary_ = freeLowPort(taken);
    replica_ = freeLowPort(taken);
    for (int i = 0; i < 3; ++i) sentinels_.push_back(freeLowPort(taken));
    startRedis(primary_, 0);
    startRedis(replica_, primary_);
    ASSERT_TRUE(waitFor([&] { return isReplica(replica_); }, 10s));
    for (std::size_t i = 0; i < sentinels_.size(); ++i) {
      const fs::path file = dir_.path() / ("sentinel-" + std::to_string(i) + ".conf");
      std::ofstream(file) << "port " << sentinels_[i] << "\nbind 127.0.0.1\ndaemonize no\n"
                          << "dir " << dir_.str() << "\n"
                          << "sentinel monitor " << kMaster << " 127.0.0.1 " << primary_ << " 2\n"
                          << "sentinel down-after-milliseconds " << kMaster << " 2000\n"
                          << "sentinel failover-timeout " << kMaster << " 10000\n";
      redis_.push_back(std::make_unique<BackgroundProcess>(
          std::vector<std::string>{redisBinary(), file.string(), "--sentinel"}, dir_.str()));
    }
    // A failover needs the Sentinels to know each other and the replica.
    ASSERT_TRUE(waitFor(
        [&] {
          for (int s : sentinels_) {
            if (ask(s, {"SENTINEL", "sentinels", kMaster}).elements.size() != 2) return false;
            if (ask(s, {"SENTINEL", "replicas", kMaster}).elements.empty()) return false;
          }
          return true;
        },
        30s))
        << "the Sentinels did not find each other";
  }

  void startRedis(int port, int replicaOf) {
    const fs::path data = dir_.path() / ("redis-" + std::to_string(port));
    fs::create_directories(data);
    std::vector<std::string> args{"/usr/bin/redis-server", "--bind",       "127.0.0.1",
                                  "--port",                std::to_string(port),
                                  "--save",                "",            "--appendonly",
                                  "no",                    "--dir",       data.string()};
    if (replicaOf != 0) {
      args.insert(args.end(), {"--replicaof", "127.0.0.1", std::to_string(replicaOf)});
    }
    auto p = std::make_unique<BackgroundProcess>(args, dir_.str());
    if (port == primary_) primaryProcess_ = p.get();
    redis_.push_back(std::move(p));
    ASSERT_TRUE(waitFor([&] { return ask(port, {"PING"}).text == "PONG"; }, 10s));
  }

  // A server's working directory, configured with the Sentinels and the test database.
  std::string serverDir(int i) {
    const fs::path wd = dir_.path() / ("server-" + std::to_string(i));
    fs::create_directories(wd / "config");
    fs::create_directories(wd / "frontend" / "dist");
    fs::create_directories(wd / "fonts");
    std::ofstream(wd / "frontend" / "dist" / "index.html") << "<html>orvalis</html>";
    fs::create_directory_symlink(fs::path(ORVALIS_SOURCE_DIR) / "migrations", wd / "migrations");
    fs::create_symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                       wd / "fonts" / "DejaVuSans.ttf");
    std::string sentinels;
    for (int s : sentinels_) sentinels += (sentinels.empty() ? "\"" : ",\"") + addr(s) + "\"";
    std::ofstream(wd / "config" / "config.json")
        << R"({"SqlSettings":{"DataSource":")" << db_.DataSource()
        << R"(","DriverName":"mysql"},"RedisSettings":{"Address":"127.0.0.1:1","Sentinels":[)"
        << sentinels << R"(],"MasterName":")" << kMaster << R"("}})";
    return wd.string();
  }

  std::unique_ptr<BackgroundProcess> startServer(int i, int port) {
    auto server = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{OrvalisBinary(), "start", "--port", std::to_string(port)},
        serverDir(i));
    EXPECT_TRUE(server->WaitForOutput("Server listening on port :" + std::to_string(port), 60s))
        << server->Out() << server->Err();
    return server;
  }

  SignedIn signIn(int port) {
    SignedIn s;
    s.res = HttpClient(static_cast<std::uint16_t>(port))
                .Post("/api/auth/login", LoginBody("ann@example.com", kTestPassword));
    s.key = CookieValue(s.res, "OVAUTH");
    s.csrf = CookieValue(s.res, "OVCSRF");
    return s;
  }

  void record(const std::string& what, int status) {
    const std::lock_guard lock(mutex_);
    answers_.push_back({Clock::now(), what, status});
  }

  // The answers since `from` that were a sign-out, a server fault or no answer at all.
  std::vector<std::string> badSince(Clock::time_point from) {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> bad;
    for (const Answer& a : answers_) {
      if (a.at >= from && a.status != 200 && a.status != 503) {
        bad.push_back(a.what + ": " + std::to_string(a.status));
      }
    }
    return bad;
  }

  // Whether, since `from`, every session's latest answer is 200 and came after its last other
  // answer, a sign-in answered 200 and a push arrived.
  bool recoveredSince(Clock::time_point from, std::size_t sessions) {
    const std::lock_guard lock(mutex_);
    std::vector<bool> fine(sessions, false);
    bool signedIn = false;
    for (const Answer& a : answers_) {
      if (a.at < from) continue;
      if (a.what == "sign-in") {
        signedIn = signedIn || a.status == 200;
        continue;
      }
      if (!a.what.starts_with("session ")) continue;
      const std::size_t i = std::stoul(a.what.substr(8));
      fine[i] = a.status == 200;
    }
    bool pushed = false;
    for (auto t : pushes_) pushed = pushed || t >= from;
    for (bool f : fine) {
      if (!f) return false;
    }
    return signedIn && pushed;
  }

  TempDir dir_{"ovsentinel"};
  TestDatabase db_;
  int primary_ = 0, replica_ = 0;
  std::vector<int> sentinels_;
  std::vector<std::unique_ptr<BackgroundProcess>> redis_;
  BackgroundProcess* primaryProcess_ = nullptr;

  std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<Clock::time_point> pushes_;
};

TEST_F(SentinelFailoverTest, SessionsSignInsAndPushesOutliveALostPrimary) {
  ASSERT_FALSE(HasFatalFailure());
  const std::array<int, 2> ports{FreePort(), FreePort()};
  auto first = startServer(0, ports[0]);
  ASSERT_FALSE(HasFailure());
  auto made = RunProcess({OrvalisBinary(), "user", "create", "--email", "ann@example.com",
                          "--username", "ann", "--password", kTestPassword, "--firstname", "Ann",
                          "--lastname", "Lee", "--role", "system_user"},
                         (dir_.path() / "server-0").string(), 60s);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  auto second = startServer(1, ports[1]);
  ASSERT_FALSE(HasFailure());

  std::vector<SignedIn> sessions;
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(signIn(ports[i % 2]));
    ASSERT_EQ(sessions.back().res.status, 200) << sessions.back().res.body;
  }
  const std::string wsPath = "/api/notifications/ws/notifications";
  auto talker = WsClient::Connect(static_cast<std::uint16_t>(ports[0]), wsPath,
                                  sessions[0].Headers(false));
  auto listener = WsClient::Connect(static_cast<std::uint16_t>(ports[1]), wsPath,
                                    sessions[1].Headers(false));
  ASSERT_TRUE(talker && listener);

  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    load.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        HttpClient client(static_cast<std::uint16_t>(ports[(i + n) % 2]));
        record("session " + std::to_string(i),
               client.Get("/api/auth/session", sessions[i].Headers()).status);
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  load.emplace_back([&] {
    for (int n = 0; !stop; ++n) record("sign-in", signIn(ports[n % 2]).res.status);
  });
  load.emplace_back([&] {
    for (int n = 0; !stop; ++n) {
      (*talker)->Send("push " + std::to_string(n));
      std::this_thread::sleep_for(200ms);
    }
  });
  load.emplace_back([&] {
    while (!stop) {
      auto e = (*listener)->Next(200ms);
      if (e.kind == WsEvent::Kind::Message) {
        const std::lock_guard lock(mutex_);
        pushes_.push_back(Clock::now());
      } else if (e.kind != WsEvent::Kind::Timeout) {
        record("push listener closed: " + e.text, 0);
        return;
      }
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    std::vector<std::thread>& load;
    ~Stop() {
      stop = true;
      for (auto& t : load) t.join();
    }
  } stopLoad{stop, load};

  const auto began = Clock::now();
  ASSERT_TRUE(waitFor([&] { return recoveredSince(began, sessions.size()); }, 15s))
      << "the load did not run before the failover";

  // The primary dies; the Sentinels promote the replica.
  ASSERT_EQ(::kill(primaryProcess_->Pid(), SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return namedPrimary(sentinels_[0]) == replica_; }, 30s))
      << "the Sentinels did not promote the replica";
  const auto promoted = Clock::now();
  EXPECT_TRUE(waitFor([&] { return recoveredSince(promoted, sessions.size()); }, 15s))
      << "not every session, sign-in and push was served again within 15 s of the promotion";

  // The old primary comes back empty and is made a replica of the new one.
  (void)primaryProcess_->Wait(5s);
  startRedis(primary_, 0);
  EXPECT_TRUE(waitFor([&] { return isReplica(primary_); }, 30s))
      << "the Sentinels did not make the old primary a replica";
  const auto replicated = Clock::now();
  EXPECT_TRUE(waitFor([&] { return recoveredSince(replicated, sessions.size()); }, 15s))
      << "not every session, sign-in and push was served after the old primary came back";
  EXPECT_TRUE(isPrimary(replica_));

  for (const std::string& b : badSince(began)) ADD_FAILURE() << b;
}

// A failover that leaves the old primary running, now a replica: the client's pooled connection
// to it either hears of the switch or meets READONLY, and the write lands on the new primary;
// no READONLY reaches the caller.
TEST_F(SentinelFailoverTest, AWriteAfterAManualFailoverLandsOnTheNewPrimary) {
  ASSERT_FALSE(HasFatalFailure());
  platform::redis::Options o;
  for (int port : sentinels_) o.Sentinels.push_back(addr(port));
  o.MasterName = kMaster;
  auto client = platform::redis::Client::New(o);
  ASSERT_TRUE(client) << client.error();
  auto first = (*client)->Command({"SET", "ov-key", "before"});
  ASSERT_TRUE(first && !first->IsError());

  ASSERT_EQ(ask(sentinels_[0], {"SENTINEL", "failover", kMaster}).text, "OK");
  const auto switched = [&] {
    return namedPrimary(sentinels_[0]) == replica_ && isReplica(primary_);
  };
  ASSERT_TRUE(waitFor(switched, 30s))
      << "the Sentinels did not switch the primary";
  auto second = (*client)->Command({"SET", "ov-key", "after"});
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_FALSE(second->IsError()) << second->text;
  EXPECT_EQ(ask(replica_, {"GET", "ov-key"}).text, "after");
}

}  // namespace
