// The Redis subscriber against a stand-in server on loopback: it confirms the subscription,
// sends one message and drops the connection; the subscriber says so, waits, subscribes again
// and hears the next message. With no server at all the pauses double up to their cap.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/subscriber.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using platform::redis::Subscriber;

std::string bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

// Accepts connections one at a time: each gets the confirmation of its SUBSCRIBE and the
// message "<n>" (its number); every connection but the last of `drops + 1` is then closed.
class DroppingRedis {
 public:
  DroppingRedis(std::string channel, int drops) : channel_(std::move(channel)), drops_(drops) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DroppingRedis() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : kept_) ::close(c);
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    for (int n = 1; n <= drops_ + 1; ++n) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[512];
      while (got.find(channel_ + "\r\n") == std::string::npos) {
        const ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
      }
      const std::string out = "*3\r\n" + bulk("subscribe") + bulk(channel_) + ":1\r\n" +
                              "*3\r\n" + bulk("message") + bulk(channel_) +
                              bulk(std::to_string(n));
      EXPECT_EQ(::write(c, out.data(), out.size()), static_cast<ssize_t>(out.size()));
      if (n <= drops_) {
        ::close(c);
      } else {
        kept_.push_back(c);  // the last stays open: the subscriber must stop a blocked read
      }
    }
  }

  const std::string channel_;
  const int drops_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> kept_;
  std::thread thread_;
};

struct Heard {
  std::mutex mutex;
  std::vector<std::string> messages, notices;
  std::size_t count(bool notice) {
    const std::lock_guard lock(mutex);
    return notice ? notices.size() : messages.size();
  }
};

std::unique_ptr<Subscriber> subscribe(const std::string& address, Heard& heard) {
  platform::redis::Options o;
  o.Address = address;
  o.DialTimeout = 500ms;
  auto s = Subscriber::Start(
      o, {"ch"},
      [&heard](std::string_view channel, std::string_view payload) {
        const std::lock_guard lock(heard.mutex);
        heard.messages.push_back(std::string(channel) + "=" + std::string(payload));
      },
      [&heard](const std::string& text) {
        const std::lock_guard lock(heard.mutex);
        heard.notices.push_back(text);
      },
      platform::redis::Backoff{10ms, 40ms});
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return s ? std::move(*s) : nullptr;
}

TEST(RedisSubscriberTest, ALostSubscriptionIsToldAndMadeAgain) {
  DroppingRedis server("ch", 2);
  Heard heard;
  const auto started = std::chrono::steady_clock::now();
  {
    auto s = subscribe(server.Address(), heard);
    ASSERT_TRUE(s);
    ASSERT_TRUE(orvalis::testing::WaitUntil([&] { return heard.count(false) == 3; }));
    EXPECT_TRUE(s->WaitSubscribed(1s));
  }  // returns although the last connection is open and quiet
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(heard.messages, (std::vector<std::string>{"ch=1", "ch=2", "ch=3"}));
  ASSERT_EQ(heard.notices.size(), 4u);
  // Each loss pauses the first time again: the connection before it had subscribed.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_NE(heard.notices[i].find("redis subscription lost"), std::string::npos);
    EXPECT_NE(heard.notices[i].find("again in 10 ms"), std::string::npos) << heard.notices[i];
    EXPECT_EQ(heard.notices[i + 1], "redis subscription back");
  }
}

TEST(RedisSubscriberTest, FailuresInARowWaitLongerUpToTheCap) {
  // A port that was free a moment ago: every dial is refused.
  std::string address;
  {
    DroppingRedis gone("ch", 0);
    address = gone.Address();
  }
  Heard heard;
  auto s = subscribe(address, heard);
  ASSERT_TRUE(s);
  ASSERT_TRUE(orvalis::testing::WaitUntil([&] { return heard.count(true) >= 4; }));
  EXPECT_FALSE(s->WaitSubscribed(0ms));
  s.reset();
  const std::vector<std::string> pauses = {"in 10 ms", "in 20 ms", "in 40 ms", "in 40 ms"};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_NE(heard.notices[i].find(pauses[i]), std::string::npos) << heard.notices[i];
  }
}

}  // namespace
