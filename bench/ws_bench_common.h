// What the websocket benchmarks share: the clock both processes read, the server's resident
// memory, the pipes between the server (parent) and its clients (a forked child), the
// descriptor limit raised for thousands of connections, the clients themselves (a websocket
// handshake, then frames counted straight off the socket) and the spread of a figure over
// interleaved rounds.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC is shared by the processes of one machine.
inline std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

inline bool writeAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool readAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The client process: the parent writes to `control` (closing it stops the child) and reads
// what the child reports on `report`.
struct Child {
  pid_t pid = -1;
  int control = -1;
  int report = -1;
};

// Runs `run(control, report)` in a forked child, which exits with its result.
template <class Run>
Child forkClients(Run run) {
  int control[2], report[2];
  if (::pipe(control) != 0 || ::pipe(report) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(control[1]);
    ::close(report[0]);
    std::_Exit(run(control[0], report[1]));
  }
  ::close(control[0]);
  ::close(report[1]);
  return Child{pid, control[1], report[0]};
}

inline void finish(Child& c) {
  ::close(c.control);
  ::close(c.report);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
}

// The child reports "R" once every connection is open, "F" when some failed.
inline bool waitReady(Child& c) {
  char status = 0;
  return readAll(c.report, &status, 1) && status == 'R';
}

// Each side holds one descriptor per connection (plus a few): raise the soft limit as far as
// the hard one; how many connections fit.
inline std::size_t fitDescriptors(std::size_t wanted) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const auto room = static_cast<std::size_t>(lim.rlim_cur > 200 ? lim.rlim_cur - 200 : 0);
  return std::min(wanted, room);
}

// The client side's I/O: I/O contexts each run on a thread of their own, over which `n`
// connections open with at most `inFlight` connecting at once. Connection i lives on context
// i % threads, is made by make(i, context) and started there by start(connection, i, done);
// once every one has finished connecting, "R" goes to `report` ("F" when one failed).
template <class Conn>
class ClientConnections {
 public:
  using Done = std::function<void(const boost::system::error_code&)>;
  using Make = std::function<std::shared_ptr<Conn>(std::size_t, boost::asio::io_context&)>;
  using Start = std::function<void(Conn&, std::size_t, Done)>;

  ClientConnections(std::size_t threads, std::size_t n, std::size_t inFlight, int report, Make make,
                    Start start)
      : n_(n), maxInFlight_(inFlight), report_(report), make_(std::move(make)),
        start_(std::move(start)) {
    for (std::size_t i = 0; i < threads; ++i) {
      contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    }
    conns_.reserve(n);
    {
      const std::lock_guard lock(mu_);
      launch();
    }
    for (auto& ctx : contexts_) {
      work_.push_back(boost::asio::make_work_guard(*ctx));
      threads_.emplace_back([c = ctx.get()] { c->run(); });
    }
  }
  ClientConnections(const ClientConnections&) = delete;
  ClientConnections& operator=(const ClientConnections&) = delete;
  ~ClientConnections() {
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_) t.join();
  }

  // Complete once "R" or "F" has been reported.
  std::vector<std::shared_ptr<Conn>>& Connections() { return conns_; }

 private:
  // With mu_ held; completions arrive on every thread.
  void launch() {
    while (inFlight_ < maxInFlight_ && next_ < n_) {
      const std::size_t i = next_++;
      auto& ctx = *contexts_[i % contexts_.size()];
      auto c = make_(i, ctx);
      conns_.push_back(c);
      ++inFlight_;
      boost::asio::post(ctx, [this, c, i] {
        start_(*c, i, [this](const boost::system::error_code& ec) { connected(ec); });
      });
    }
  }

  void connected(const boost::system::error_code& ec) {
    const std::lock_guard lock(mu_);
    --inFlight_;
    ++done_;
    if (ec) ++failed_;
    if (done_ == n_) {
      const char status = failed_ == 0 ? 'R' : 'F';
      writeAll(report_, &status, 1);
      if (failed_) std::fprintf(stderr, "clients: %zu of %zu connections failed\n", failed_, n_);
    }
    launch();
  }

  const std::size_t n_, maxInFlight_;
  const int report_;
  Make make_;
  Start start_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::mutex mu_;
  std::size_t next_ = 0, done_ = 0, failed_ = 0, inFlight_ = 0;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Counts, per round, how many connections of each group (connection i is in group
// i % groups) have received the round's item; the moments the first and the last one of a
// group did go to `report` as GroupDone records. A connection's own count is touched by its
// thread only; the per-round totals are shared by the client threads.
struct GroupDone {
  std::int64_t ns = 0;
  std::uint32_t group = 0;
  std::uint32_t last = 0;  // 0: the group's first arrival, 1: its last
};

class Arrivals {
 public:
  Arrivals(std::size_t connections, int report, std::size_t rounds, std::size_t groups = 1)
      : groups_(groups), report_(report), received_(connections, 0), complete_(rounds * groups) {
    for (std::size_t g = 0; g < groups; ++g) {
      sizes_.push_back(connections / groups + (g < connections % groups ? 1 : 0));
    }
  }

  void got(std::size_t conn) {
    const std::size_t round = received_[conn]++;
    const std::size_t group = conn % groups_;
    if (round * groups_ >= complete_.size()) return;
    const std::size_t before = complete_[round * groups_ + group].fetch_add(1);
    if (before == 0) {
      const GroupDone first{monotonicNs(), static_cast<std::uint32_t>(group), 0};
      writeAll(report_, &first, sizeof first);
    }
    if (before + 1 == sizes_[group]) {
      const GroupDone done{monotonicNs(), static_cast<std::uint32_t>(group), 1};
      writeAll(report_, &done, sizeof done);
    }
  }

 private:
  const std::size_t groups_;
  const int report_;
  std::vector<std::size_t> sizes_;
  std::vector<std::size_t> received_;
  std::vector<std::atomic<std::size_t>> complete_;
};

// When the first and the last connection of each group had the round's item, by group.
struct RoundTimes {
  std::vector<std::int64_t> first, last;
};

// The round's times; none when the clients stopped reporting or `limit` passed first (an item
// that never reached some connection).
inline std::optional<RoundTimes> awaitRound(int report, std::size_t groups = 1,
                                            std::chrono::milliseconds limit =
                                                std::chrono::seconds(30)) {
  RoundTimes at{std::vector<std::int64_t>(groups, 0), std::vector<std::int64_t>(groups, 0)};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t seen = 0; seen < 2 * groups; ++seen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{report, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      return std::nullopt;
    }
    GroupDone done;
    if (!readAll(report, &done, sizeof done) || done.group >= groups) return std::nullopt;
    (done.last ? at.last : at.first)[done.group] = done.ns;
  }
  return at;
}

// A websocket client that runs the handshake through Beast and then reads the socket itself,
// counting the items of each text frame (a frame holds one item, or several joined by line
// feeds) and skipping control frames: a client as cheap as a bare socket, so that the time
// measured is the server's. Server frames are never masked.
class FrameClient : public std::enable_shared_from_this<FrameClient> {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using Done = std::function<void(const boost::system::error_code&)>;

  FrameClient(boost::asio::io_context& ioc, std::size_t index, Arrivals& arrivals)
      : ws_(ioc), index_(index), arrivals_(arrivals) {}

  void start(const boost::asio::ip::tcp::endpoint& at, std::string target,
             std::shared_ptr<const Headers> headers, Done done) {
    ws_.next_layer().async_connect(
        at, [self = shared_from_this(), at, target = std::move(target), headers,
             done = std::move(done)](const boost::system::error_code& ec) mutable {
          if (ec) return done(ec);
          self->ws_.set_option(boost::beast::websocket::stream_base::decorator(
              [headers](boost::beast::websocket::request_type& req) {
                for (const auto& [name, value] : *headers) req.set(name, value);
              }));
          self->ws_.async_handshake(
              "127.0.0.1:" + std::to_string(at.port()), target,
              [self, done = std::move(done)](const boost::system::error_code& e) mutable {
                done(e);
                if (!e) self->read();
              });
        });
  }

 private:
  void read() {
    ws_.next_layer().async_read_some(
        boost::asio::buffer(buf_.data() + have_, buf_.size() - have_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          if (ec) return;
          self->have_ += n;
          self->frames();
          self->read();
        });
  }

  // Takes every whole frame out of the buffer.
  void frames() {
    std::size_t at = 0;
    for (;;) {
      const auto header = frameAt(at);
      if (!header) break;
      const auto [headerSize, payload] = *header;
      const auto opcode = static_cast<unsigned char>(buf_[at]) & 0x0f;
      if (opcode == 1) {
        const char* p = buf_.data() + at + headerSize;
        arrivals_.got(index_);
        for (const char* e = p + payload; (p = std::find(p, e, '\n')) != e; ++p) {
          arrivals_.got(index_);
        }
      }
      at += headerSize + payload;
    }
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(at),
              buf_.begin() + static_cast<std::ptrdiff_t>(have_), buf_.begin());
    have_ -= at;
  }

  // The header size and payload length of the whole frame at `at`; none while it is partial.
  std::optional<std::pair<std::size_t, std::size_t>> frameAt(std::size_t at) const {
    if (have_ - at < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.data() + at);
    std::size_t header = 2, payload = b[1] & 0x7f;
    if (payload == 126) {
      if (have_ - at < 4) return std::nullopt;
      header = 4;
      payload = (std::size_t{b[2]} << 8) | b[3];
    } else if (payload == 127) {
      if (have_ - at < 10) return std::nullopt;
      header = 10;
      payload = 0;
      for (int i = 2; i < 10; ++i) payload = (payload << 8) | b[i];
    }
    if (header + payload > buf_.size()) {
      std::fprintf(stderr, "clients: a frame of %zu bytes is larger than the buffer\n", payload);
      std::exit(1);
    }
    if (have_ - at < header + payload) return std::nullopt;
    return std::make_pair(header, payload);
  }

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::array<char, 4096> buf_{};  // the benchmarks' frames are far smaller
  std::size_t have_ = 0;
  const std::size_t index_;
  Arrivals& arrivals_;
};

// Least, median and greatest of a figure over the rounds.
struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

// "min / median / max" of the spread, each with `decimals`.
inline std::string formatSpread(const Spread& s, int decimals) {
  char out[96];
  std::snprintf(out, sizeof out, "%.*f / %.*f / %.*f", decimals, s.min, decimals, s.median,
                decimals, s.max);
  return out;
}

}  // namespace bench
