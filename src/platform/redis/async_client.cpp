#include "platform/redis/async_client.h"

#include <hiredis/hiredis.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>

#include "platform/c_deleter.h"
#include "platform/loop/loop.h"
#include "platform/redis/detail/protocol.h"
#include "platform/redis/sentinel.h"

namespace platform::redis {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

struct AsyncClient::Target {
  Options options;
  std::string host;
  int port = 0;
  std::shared_ptr<Primary> primary;  // with Sentinels: where host and port come from
};

namespace {

using ReaderPtr = std::unique_ptr<redisReader, platform::CDeleter<redisReaderFree>>;
using ReplyPtr = std::unique_ptr<redisReply, platform::CDeleter<freeReplyObject>>;
using Clock = std::chrono::steady_clock;

orvalis::StoreError unavailable(std::string what) {
  return orvalis::StoreError::Unavailable("redis: " + std::move(what));
}

// The command as the protocol frames it: an array of bulk strings.
void appendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out.append(a.data(), a.size());
    out += "\r\n";
  }
}

// One loop's connection. Only its loop's thread touches it.
class LoopConnection : public std::enable_shared_from_this<LoopConnection> {
 public:
  LoopConnection(net::io_context& ctx, std::shared_ptr<const AsyncClient::Target> target)
      : target_(std::move(target)), socket_(ctx), resolver_(ctx), timer_(ctx) {}

  void Command(std::initializer_list<std::string_view> args, AsyncClient::Done done) {
    if (state_ == State::Closed) {
      return;  // the loop is ending: `done` is dropped with it
    }
    // The Sentinels have moved the primary since this connection was made: leave it while
    // nothing waits on it.
    if (state_ == State::Up && waiting_.empty() && target_->primary &&
        target_->primary->Epoch() != epoch_) {
      fail("the primary moved");
    }
    if (state_ == State::Down) connect();
    if (state_ == State::Up && waiting_.empty()) progress();  // the first wait starts now
    appendCommand(pending_, args);
    waiting_.push_back(Waiter{std::move(done), Handshake::None});
    armTimer();
    if (state_ == State::Up) flush();
  }

  // The loop ends: nothing more is answered, and the socket closes now, while its context is
  // still there.
  void Close() {
    state_ = State::Closed;
    waiting_.clear();
    boost::system::error_code ec;
    socket_.close(ec);
    resolver_.cancel();
    stopTimer();
  }

 private:
  enum class State { Down, Connecting, Up, Closed };
  enum class Handshake { None, Plain, Role };
  struct Waiter {
    AsyncClient::Done done;
    // AUTH or SELECT: an error reply fails the connection; ROLE: so does any role but primary
    Handshake handshake = Handshake::None;
  };

  void connect() {
    state_ = State::Connecting;
    ++generation_;
    reader_.reset(redisReaderCreate());
    const auto& o = target_->options;
    std::string host = target_->host;
    int port = target_->port;
    if (target_->primary) {
      auto at = target_->primary->Known();
      if (!at) {
        // Not inside this call: `done` runs later. The blocking clients wait for the finder.
        net::post(socket_.get_executor(), [self = shared_from_this(), gen = generation_] {
          if (self->current(gen, State::Connecting)) self->fail("no primary known for now");
        });
        return;
      }
      host = at->host;
      port = at->port;
      epoch_ = at->epoch;
    }
    // The handshake goes first, ahead of whatever is queued behind it.
    if (!o.Password.empty()) queueHandshake("AUTH", o.Password);
    if (target_->primary) {
      appendCommand(pending_, {"ROLE"});
      waiting_.push_back(Waiter{{}, Handshake::Role});
    }
    if (o.DB != 0) queueHandshake("SELECT", std::to_string(o.DB));
    deadline_ = Clock::now() + o.DialTimeout;
    armTimer();
    boost::system::error_code ec;
    const auto address = net::ip::make_address(host, ec);
    if (!ec) {
      return dial(tcp::endpoint(address, static_cast<unsigned short>(port)));
    }
    resolver_.async_resolve(
        host, std::to_string(port),
        [self = shared_from_this(), gen = generation_](const boost::system::error_code& e,
                                                       const tcp::resolver::results_type& found) {
          if (!self->current(gen, State::Connecting)) return;
          if (e || found.empty()) return self->fail("cannot resolve the host");
          self->dial(found.begin()->endpoint());
        });
  }

  void queueHandshake(std::string_view command, std::string_view argument) {
    appendCommand(pending_, {command, argument});
    waiting_.push_back(Waiter{{}, Handshake::Plain});
  }

  void dial(const tcp::endpoint& to) {
    socket_.async_connect(to, [self = shared_from_this(),
                               gen = generation_](const boost::system::error_code& e) {
      if (!self->current(gen, State::Connecting)) return;
      if (e) return self->fail("connect: " + e.message());
      boost::system::error_code ignored;
      self->socket_.set_option(tcp::no_delay(true), ignored);
      self->state_ = State::Up;
      self->progress();
      self->watch();  // the read time-out is nearer than the connect's
      self->read();
      self->flush();
    });
  }

  // Writes what is queued; what comes meanwhile goes out with the next write.
  void flush() {
    if (writing_ || pending_.empty()) return;
    writing_ = true;
    inFlight_.swap(pending_);
    pending_.clear();
    net::async_write(socket_, net::buffer(inFlight_),
                     [self = shared_from_this(), gen = generation_](
                         const boost::system::error_code& e, std::size_t) {
                       if (!self->current(gen, State::Up)) return;
                       self->writing_ = false;
                       if (e) return self->fail("write: " + e.message());
                       self->inFlight_.clear();
                       self->flush();
                     });
  }

  void read() {
    socket_.async_read_some(
        net::buffer(buffer_),
        [self = shared_from_this(), gen = generation_](const boost::system::error_code& e,
                                                       std::size_t n) {
          if (!self->current(gen, State::Up)) return;
          if (e) return self->fail(e == net::error::eof ? "the server closed the connection"
                                                        : "read: " + e.message());
          if (!self->take(n)) return;
          self->read();
        });
  }

  // Feeds what was read to the parser and answers every whole reply in it; false when the
  // connection failed on the way.
  bool take(std::size_t n) {
    if (redisReaderFeed(reader_.get(), buffer_.data(), n) != REDIS_OK) {
      fail("protocol error");
      return false;
    }
    while (true) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
        fail("protocol error");
        return false;
      }
      if (raw == nullptr) return true;
      ReplyPtr reply(static_cast<redisReply*>(raw));
      if (waiting_.empty()) {
        fail("a reply nobody asked for");
        return false;
      }
      Waiter w = std::move(waiting_.front());
      waiting_.pop_front();
      progress();
      if (w.handshake == Handshake::Plain) {
        if (reply->type == REDIS_REPLY_ERROR) {
          // The server's text names the failure, never the password that was sent.
          fail("handshake: " + std::string(reply->str, reply->len));
          return false;
        }
        continue;
      }
      if (w.handshake == Handshake::Role) {
        if (!detail::IsPrimary(detail::ConvertReply(reply.get()))) {
          fail("the server is not the primary");
          return false;
        }
        continue;
      }
      const auto gen = generation_;
      Reply answer = detail::ConvertReply(reply.get());
      // A replica refused a write: the primary has moved, and this connection is done.
      const bool readOnly = target_->primary && answer.IsError() &&
                            answer.text.starts_with("READONLY");
      w.done(std::move(answer));
      if (!current(gen, State::Up)) return false;  // failed or closed by what the callback did
      if (readOnly) {
        fail("the server is a replica now");
        return false;
      }
    }
  }

  // A completion of the connection attempt `gen`, in the state it expects.
  bool current(std::uint64_t gen, State expected) const {
    return gen == generation_ && state_ == expected;
  }

  void progress() { deadline_ = Clock::now() + target_->options.ReadTimeout; }

  // One timer watches the oldest wait: re-armed only when it fires or the deadline comes
  // nearer, so answers cost no timer operation of their own.
  void armTimer() {
    if (timerArmed_) return;
    if (waiting_.empty() && state_ != State::Connecting) return;
    watch();
  }

  void watch() {
    timerArmed_ = true;
    timer_.expires_at(deadline_);  // drops a wait armed before: its handler sees another turn
    timer_.async_wait([self = shared_from_this(),
                       turn = ++timerTurn_](const boost::system::error_code&) {
      if (turn != self->timerTurn_) return;
      self->timerArmed_ = false;
      if (self->state_ == State::Closed || self->state_ == State::Down) return;
      if (self->waiting_.empty() && self->state_ == State::Up) return;
      if (Clock::now() >= self->deadline_) {
        return self->fail(self->state_ == State::Connecting ? "connect timed out"
                                                            : "read timed out");
      }
      self->watch();
    });
  }

  void stopTimer() {
    ++timerTurn_;
    timerArmed_ = false;
    timer_.cancel();
  }

  // Every waiting command fails; the next one connects again.
  void fail(const std::string& why) {
    // With Sentinels, a failed connection to the primary makes the finder look again.
    if (target_->primary && state_ != State::Down) target_->primary->Lost(epoch_);
    auto failed = std::move(waiting_);
    waiting_.clear();
    pending_.clear();
    boost::system::error_code ec;
    socket_.close(ec);
    socket_ = tcp::socket(socket_.get_executor());
    resolver_.cancel();
    stopTimer();
    state_ = State::Down;
    writing_ = false;
    inFlight_.clear();
    ++generation_;  // what is still under way for this connection finds it gone
    for (auto& w : failed) {
      if (w.done) w.done(std::unexpected(unavailable(why)));
    }
  }

  const std::shared_ptr<const AsyncClient::Target> target_;
  State state_ = State::Down;
  std::uint64_t generation_ = 0;
  std::uint64_t epoch_ = 0;  // the primary this connection went to, with Sentinels
  tcp::socket socket_;
  tcp::resolver resolver_;
  net::steady_timer timer_;
  bool timerArmed_ = false;
  std::uint64_t timerTurn_ = 0;  // which wait of the timer counts
  Clock::time_point deadline_{};
  ReaderPtr reader_;
  std::deque<Waiter> waiting_;
  std::string pending_;   // framed commands not yet written
  std::string inFlight_;  // the write under way
  bool writing_ = false;
  std::array<char, 16 * 1024> buffer_{};
};

// What the loop keeps: the connection is closed when the loop ends.
struct LoopSlot {
  std::shared_ptr<LoopConnection> conn;
  ~LoopSlot() { conn->Close(); }
};

}  // namespace

std::expected<std::shared_ptr<AsyncClient>, std::string> AsyncClient::New(Options options) {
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
  return std::make_shared<AsyncClient>(Key{}, std::move(options), std::move(hp->first),
                                       hp->second);
}

AsyncClient::AsyncClient(Key, Options options, std::string host, int port)
    : target_([&] {
        auto primary = Primary::For(options);
        auto t = std::make_shared<Target>(
            Target{std::move(options), std::move(host), port, nullptr});
        if (primary) t->primary = std::move(*primary);
        return t;
      }()),
      key_(platform::loop::NewKey()) {}

void AsyncClient::Command(std::initializer_list<std::string_view> args, Done done) {
  net::io_context* ctx = platform::loop::Current();
  if (ctx == nullptr) {
    return done(std::unexpected(unavailable("no I/O loop on this thread")));
  }
  auto slot = platform::loop::Local<LoopSlot>(key_, [&] {
    auto s = std::make_shared<LoopSlot>();
    s->conn = std::make_shared<LoopConnection>(*ctx, target_);
    return s;
  });
  slot->conn->Command(args, std::move(done));
}

}  // namespace platform::redis
