/*
 * Runs one subscription on its own thread: run loops over serveOnce, which picks where to connect
 * (the fixed host and port, or the primary the Sentinel locator returns), dials with hiredis,
 * authenticates, checks the role, subscribes, then reads replies and hands each message to
 * onMessage_ until a read fails. Between connections run sleeps a pause that doubles after each
 * failure and resets after a connection that subscribed. mutex_ guards stopping_, subscribed_ and
 * fd_, which the destructor uses to wake a blocked read before joining. The end of each connection
 * reports its epoch to the locator through Primary::Lost.
 */
#include "platform/redis/subscriber.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include <hiredis/hiredis.h>

#include "platform/c_deleter.h"
#include "platform/redis/detail/protocol.h"
#include "platform/redis/sentinel.h"

namespace platform::redis {
namespace {

using ContextPtr = std::unique_ptr<redisContext, platform::CDeleter<redisFree>>;
using ReplyPtr = std::unique_ptr<redisReply, platform::CDeleter<freeReplyObject>>;

// Splits the count into whole seconds and the microsecond remainder; 2500 ms gives 2 s and 500000
// µs.
timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string contextError(const redisContext* ctx) {
  return std::string("redis: ") + (ctx->errstr[0] != '\0' ? ctx->errstr : "connection lost");
}

// Callers must keep i below r->elements. A missing element or one that is not a string or status
// gives an empty view, so a comparison against "message" simply fails and the handler never sees a
// null pointer.
std::string_view element(const redisReply* r, std::size_t i) {
  const redisReply* e = r->element[i];
  if (e == nullptr || (e->type != REDIS_REPLY_STRING && e->type != REDIS_REPLY_STATUS)) {
    return {};
  }
  return {e->str, e->len};
}

// A message is ["message", channel, payload]; anything else (the subscribe confirmations)
// is none.
bool isMessage(const redisReply* r) {
  // The count check comes first so element() is never asked for an index the array lacks.
  return r->type == REDIS_REPLY_ARRAY && r->elements == 3 && element(r, 0) == "message";
}

}  // namespace

std::expected<std::unique_ptr<Subscriber>, std::string> Subscriber::Start(
    Options options, std::vector<std::string> channels, Handler onMessage, Notice onNotice,
    Backoff backoff) {
  // An address is required only without Sentinels; with them a malformed Address is ignored, since
  // the primary comes from the Sentinels.
  auto hp = detail::SplitAddress(options.Address);
  if (!hp && options.Sentinels.empty()) {
    return std::unexpected(hp.error());
  }
  if (channels.empty()) {
    return std::unexpected(std::string("redis: a subscription needs a channel"));
  }
  // Held until the client is made, which then finds the same one.
  auto primary = Primary::For(options);
  // An unusable Sentinel address or a missing master name ends Start here, before any thread
  // exists.
  if (!primary) {
    return std::unexpected(primary.error());
  }
  // With Sentinels and no usable address the fixed host stays empty and the port 0; serveOnce
  // replaces both with the primary's before dialling.
  if (!hp) hp = std::pair<std::string, int>{};
  detail::IgnoreSigpipe();
  return std::make_unique<Subscriber>(Key{}, std::move(options), std::move(hp->first), hp->second,
                                      std::move(channels), std::move(onMessage),
                                      std::move(onNotice), backoff);
}

Subscriber::Subscriber(Key, Options options, std::string host, int port,
                       std::vector<std::string> channels, Handler onMessage, Notice onNotice,
                       Backoff backoff)
    : options_(std::move(options)),
      host_(std::move(host)),
      port_(port),
      channels_(std::move(channels)),
      onMessage_(std::move(onMessage)),
      onNotice_(std::move(onNotice)),
      backoff_(backoff),
      primary_([this] {
        // Because Start still holds its locator, this call gets the same shared one; an error
        // becomes null, which makes serveOnce dial the fixed address instead.
        auto p = Primary::For(options_);
        return p ? std::move(*p) : nullptr;
      }()),
      thread_([this] { run(); }) {}

Subscriber::~Subscriber() {
  {
    const std::lock_guard lock(mutex_);
    // Setting stopping_ and reading fd_ under one lock means serveOnce either sees stopping_
    // before publishing its socket and returns, or publishes it first and has it shut down here.
    stopping_ = true;
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);  // the blocked read returns with an error
    }
  }
  // Wakes a pause() in progress so the thread sees stopping_ at once instead of sleeping out the
  // backoff.
  changed_.notify_all();
  thread_.join();
}

bool Subscriber::WaitSubscribed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // True at once when already subscribed; since run clears the flag after every connection, a true
  // result means the current connection has every channel.
  return changed_.wait_for(lock, limit, [this] { return subscribed_; });
}

void Subscriber::setSubscribed(bool on) {
  {
    const std::lock_guard lock(mutex_);
    subscribed_ = on;
  }
  changed_.notify_all();
}

bool Subscriber::pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  // wait_for yields true when stopping_ turned true, so the negation reports false on stop; a zero
  // pause still checks the flag once.
  return !changed_.wait_for(lock, pause, [this] { return stopping_; });
}

bool Subscriber::stopped() {
  const std::lock_guard lock(mutex_);
  return stopping_;
}

void Subscriber::run() {
  // With the default backoff, failures in a row wait 100, 200, 400, 800, 1600, 3200, then 5000 ms
  // each time.
  std::chrono::milliseconds wait = backoff_.first;
  for (;;) {
    bool served = false;
    const std::string error = serveOnce(served);
    // Cleared whatever ended the connection, so WaitSubscribed blocks until the next subscribe
    // succeeds.
    setSubscribed(false);
    // A stop ends the loop before any notice, so shutting down reports no loss.
    if (stopped()) {
      return;
    }
    if (served) {
      wait = backoff_.first;  // only failures in a row wait longer
    }
    if (onNotice_) {
      onNotice_("redis subscription lost (" + error + "); subscribing again in " +
                std::to_string(wait.count()) + " ms");
    }
    // Touched only on this thread, so no lock is taken.
    recovering_ = true;
    if (!pause(wait)) {
      return;
    }
    // Doubling after the pause means the wait named in the notice is the one slept.
    wait = std::min(wait * 2, backoff_.most);
  }
}

// AUTH, then the role check, then SUBSCRIBE, each synchronous on ctx; any failure's text becomes
// the connection's error and run retries after a pause.
std::expected<void, std::string> Subscriber::subscribe(redisContext* ctx) {
  if (!options_.Password.empty()) {
    ReplyPtr auth(static_cast<redisReply*>(redisCommand(ctx, "AUTH %b", options_.Password.data(),
                                                        options_.Password.size())));
    if (!auth) {
      return std::unexpected(contextError(ctx));
    }
    if (auth->type == REDIS_REPLY_ERROR) {
      // The server's text names the failure, never the password that was sent.
      return std::unexpected("redis: AUTH: " + std::string(auth->str, auth->len));
    }
  }
  if (primary_) {
    // Subscribed on a replica, this process would hear the others only while replication
    // lasts, and publish nowhere it could be heard once the replica is cut off.
    auto role = detail::SyncCommand(ctx, {"ROLE"});
    if (!role) return std::unexpected(role.error());
    if (!detail::IsPrimary(*role)) return std::unexpected(std::string("redis: not the primary"));
  }
  std::vector<const char*> argv{"SUBSCRIBE"};
  // Lengths run parallel to argv; 9 is the length of "SUBSCRIBE", and passing lengths lets channel
  // names hold any bytes.
  std::vector<std::size_t> lengths{9};
  for (const std::string& c : channels_) {
    argv.push_back(c.data());
    lengths.push_back(c.size());
  }
  // Append only buffers the command; the first redisGetReply below writes it out and reads.
  if (redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
      REDIS_OK) {
    return std::unexpected(contextError(ctx));
  }
  // One confirmation per channel.
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx, &raw) != REDIS_OK) {
      return std::unexpected(contextError(ctx));
    }
    ReplyPtr reply(static_cast<redisReply*>(raw));
    // Reading every confirmation before setSubscribed(true) means WaitSubscribed returns only once
    // each channel is in place.
    if (reply->type == REDIS_REPLY_ERROR) {
      return std::unexpected("redis: SUBSCRIBE: " + std::string(reply->str, reply->len));
    }
  }
  return {};
}

std::string Subscriber::serveOnce(bool& served) {
  std::string host = host_;
  int port = port_;
  std::uint64_t epoch = 0;
  if (primary_) {
    // Waits no longer than the largest pause; with no primary by then the attempt counts as a
    // failure and run pauses.
    auto at = primary_->Find(std::chrono::steady_clock::now() + backoff_.most);
    if (!at) return "redis: no primary known for now";
    host = at->host;
    port = at->port;
    epoch = at->epoch;
  }
  // Whatever ends this connection makes the finder look for the primary again.
  struct LoseOnExit {
    Primary* primary;
    std::uint64_t epoch;
    ~LoseOnExit() {
      if (primary != nullptr) primary->Lost(epoch);
    }
  } lose{primary_.get(), epoch};
  // The dial is bounded by DialTimeout.
  ContextPtr ctx(redisConnectWithTimeout(host.c_str(), port, toTimeval(options_.DialTimeout)));
  if (!ctx) {
    return "redis: cannot allocate a context";
  }
  if (ctx->err != 0) {
    return contextError(ctx.get());
  }
  // A server that vanished without a word is found by the keep-alive probes.
  (void)redisEnableKeepAlive(ctx.get());
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      return "stopped";
    }
    // Published under the lock so the destructor can shut this socket down to end a blocked read.
    fd_ = ctx->fd;
  }
  struct ForgetFd {
    Subscriber* s;
    ~ForgetFd() {
      const std::lock_guard lock(s->mutex_);
      s->fd_ = -1;
    }
  } forget{this};
  if (auto ok = subscribe(ctx.get()); !ok) {
    return ok.error();
  }
  served = true;
  setSubscribed(true);
  // "back" is told only after a loss was told, not on the first connection.
  if (recovering_ && onNotice_) {
    onNotice_("redis subscription back");
  }
  recovering_ = false;
  // Ends only through a failed read: a server error, keep-alive finding a dead peer, or the
  // destructor's shutdown.
  for (;;) {
    void* raw = nullptr;
    if (redisGetReply(ctx.get(), &raw) != REDIS_OK) {
      return contextError(ctx.get());
    }
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (isMessage(reply.get())) {
      // The handler runs here with no lock held; while it runs no further replies are read.
      onMessage_(element(reply.get(), 1), element(reply.get(), 2));
    }
  }
}

}  // namespace platform::redis
