#include "platform/redis/client.h"
#include "platform/c_deleter.h"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <thread>

#include <hiredis/hiredis.h>

#include "platform/redis/detail/protocol.h"
#include "platform/redis/sentinel.h"

namespace platform::redis {
namespace {

using platform::CDeleter;
using ContextPtr = std::unique_ptr<redisContext, CDeleter<redisFree>>;
using ReplyPtr = std::unique_ptr<redisReply, CDeleter<freeReplyObject>>;

timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

class Connection {
 public:
  explicit Connection(ContextPtr ctx) : ctx_(std::move(ctx)) {}

  std::expected<Reply, orvalis::StoreError> command(int argc, const char** argv,
                                                    const std::size_t* lengths) {
    ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(ctx_.get(), argc, argv, lengths)));
    if (!reply) {
      broken = true;  // hiredis cannot use a context after an I/O or protocol error
      return std::unexpected(
          orvalis::StoreError::Unavailable(std::string("redis: ") + ctx_->errstr));
    }
    return detail::ConvertReply(reply.get());
  }

  // An idle connection has nothing to read; a readable one was closed by the server.
  bool looksAlive() const {
    pollfd p{};
    p.fd = ctx_->fd;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 0;
  }

  // A read-only replica's answer to a write: the primary has moved.
  static bool readOnly(const Reply& r) { return r.IsError() && r.text.starts_with("READONLY"); }

  bool broken = false;
  std::uint64_t epoch = 0;  // the primary it reached, with Sentinels

 private:
  ContextPtr ctx_;
};

std::expected<std::shared_ptr<Client>, std::string> Client::New(Options options) {
  auto hp = detail::SplitAddress(options.Address);
  if (!hp && options.Sentinels.empty()) {
    return std::unexpected(hp.error());
  }
  // Held until the client is made, which then finds the same one.
  auto primary = Primary::For(options);
  if (!primary) {
    return std::unexpected(primary.error());
  }
  if (!hp) hp = std::pair<std::string, int>{};
  detail::IgnoreSigpipe();
  return std::make_shared<Client>(Key{}, std::move(options), std::move(hp->first), hp->second);
}

namespace {

std::shared_ptr<Primary> primaryFor(const Options& o) {
  auto p = Primary::For(o);
  return p ? std::move(*p) : nullptr;  // New has checked the Sentinels' addresses
}

}  // namespace

Client::Client(Key, Options options, std::string host, int port)
    : options_(std::move(options)),
      host_(std::move(host)),
      port_(port),
      primary_(primaryFor(options_)),
      handles_(options_.MaxOpen, options_.MaxIdle) {}

Client::~Client() = default;

std::expected<std::unique_ptr<Connection>, orvalis::StoreError> Client::dial(
    std::chrono::steady_clock::time_point until) {
  std::string host = host_;
  int port = port_;
  std::uint64_t epoch = 0;
  if (primary_) {
    auto at = primary_->Find(until);
    if (!at) {
      return std::unexpected(orvalis::StoreError::Unavailable("redis: no primary known for now"));
    }
    host = at->host;
    port = at->port;
    epoch = at->epoch;
  }
  auto conn = connect(host, port);
  if (!conn) {
    if (primary_) primary_->Lost(epoch);
    return conn;
  }
  (*conn)->epoch = epoch;
  return conn;
}

std::expected<std::unique_ptr<Connection>, orvalis::StoreError> Client::connect(
    const std::string& host, int port) {
  ContextPtr ctx(redisConnectWithTimeout(host.c_str(), port, toTimeval(options_.DialTimeout)));
  if (!ctx) {
    return std::unexpected(orvalis::StoreError::Unavailable("redis: cannot allocate a context"));
  }
  if (ctx->err != 0) {
    return std::unexpected(orvalis::StoreError::Unavailable(std::string("redis: ") + ctx->errstr));
  }
  if (redisSetTimeout(ctx.get(), toTimeval(options_.ReadTimeout)) != REDIS_OK) {
    return std::unexpected(orvalis::StoreError::Unavailable("redis: cannot set the time-out"));
  }
  auto conn = std::make_unique<Connection>(std::move(ctx));
  auto handshake = [&](std::vector<std::string> args) -> std::expected<void, orvalis::StoreError> {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    auto reply = conn->command(static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (!reply) {
      return std::unexpected(reply.error());
    }
    if (reply->IsError()) {
      // The server's text names the failure, never the password that was sent.
      return std::unexpected(
          orvalis::StoreError::Unavailable("redis: " + args[0] + ": " + reply->text));
    }
    return {};
  };
  if (!options_.Password.empty()) {
    if (auto ok = handshake({"AUTH", options_.Password}); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (primary_) {
    // The Sentinels may name a node that has just been turned into a replica, or one that came
    // back and has not yet been.
    const char* role[] = {"ROLE"};
    const std::size_t roleLength[] = {4};
    auto reply = conn->command(1, role, roleLength);
    if (!reply) return std::unexpected(reply.error());
    if (!detail::IsPrimary(*reply)) {
      return std::unexpected(orvalis::StoreError::Unavailable("redis: " + host + ":" +
                                                              std::to_string(port) +
                                                              " is not the primary"));
    }
  }
  if (options_.DB != 0) {
    if (auto ok = handshake({"SELECT", std::to_string(options_.DB)}); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return conn;
}

std::expected<std::unique_ptr<Connection>, orvalis::StoreError> Client::take(
    std::chrono::steady_clock::time_point until) {
  for (;;) {
    bool reused = false;
    auto conn = handles_.Take([this, until] { return dial(until); }, reused,
                              orvalis::StoreError::Unavailable("redis: client is closed"));
    // A connection to a primary the Sentinels have since replaced goes.
    if (conn && primary_ && reused && (*conn)->epoch != primary_->Epoch()) {
      (*conn)->broken = true;
      give(std::move(*conn));
      continue;
    }
    return conn;
  }
}

void Client::give(std::unique_ptr<Connection> conn) { handles_.Give(std::move(conn)); }

std::expected<Reply, orvalis::StoreError> Client::run(const std::vector<const char*>& argv,
                                                      const std::vector<std::size_t>& lengths) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + (primary_ ? options_.FailoverWait : Clock::duration::zero());
  bool retried = false;
  std::chrono::milliseconds pause{50};
  for (;;) {
    auto conn = take(until);
    if (!conn) {
      // Nothing was sent: with Sentinels, try the primary they find next, pausing so that a
      // node that keeps refusing (a wrong password) is not dialled in a tight loop.
      const auto now = Clock::now();
      if (!primary_ || now >= until) return std::unexpected(conn.error());
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    auto reply = (*conn)->command(static_cast<int>(argv.size()),
                                  const_cast<const char**>(argv.data()), lengths.data());
    const bool lost = !reply || Connection::readOnly(*reply);
    if (!primary_ || !lost) {
      give(std::move(*conn));
      return reply;
    }
    // The primary went away or became a replica: look for the new one and send the command
    // there, once (a lost connection may have carried it out before it went).
    (*conn)->broken = true;
    primary_->Lost((*conn)->epoch);
    give(std::move(*conn));
    if (retried || Clock::now() >= until) return reply;
    retried = true;
  }
}

std::expected<Reply, orvalis::StoreError> Client::Command(
    std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto a : args) {
    argv.push_back(a.data() != nullptr ? a.data() : "");
    lengths.push_back(a.size());
  }
  return run(argv, lengths);
}

std::expected<Reply, orvalis::StoreError> Client::Command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  return run(argv, lengths);
}

std::expected<void, orvalis::StoreError> Client::Ping() {
  auto reply = Command({"PING"});
  if (!reply) {
    return std::unexpected(reply.error());
  }
  if (reply->IsError()) {
    return std::unexpected(orvalis::StoreError::Unavailable("redis: PING: " + reply->text));
  }
  return {};
}

}  // namespace platform::redis
