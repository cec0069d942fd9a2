// Notification websockets at scale: N connections of one user open on one server, then the
// memory each costs the server and the time one pushed notification takes to reach all of
// them. The same figures for N bare asynchronous TCP connections (a socket, a 1 KiB read
// buffer, a pending read; the push written to each socket directly) are the baseline, measured
// first in the same run; the ratios compare the two.
//
//   ws_bench [connections] [rounds]      (default 10000 connections, 20 rounds)
//
// The clients run in a forked child process, so the server's memory is the parent's alone;
// both take CLOCK_MONOTONIC, which is shared by the processes of one machine.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/hub.h"
#include "platform/http/http_server.h"
#include "platform/http/router.h"
#include "platform/http/websocket.h"
#include "ws_bench_common.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace bench;

constexpr std::size_t kConnectsInFlight = 256;
const std::string kPayload =
    R"({"id":"5b0e4c1f9d8a4e27b3f6a1c2d4e5f607","sender":"0f1e2d3c4b5a69788796a5b4c3d2e1f0",)"
    R"("message":"shared quarterly-report-final.xlsx with you","receiver":"bench",)"
    R"("app":"files","type":"file_share","item":"9a8b7c6d5e4f30211203f4e5d6c7b8a9",)"
    R"("is_read":false,"created":1700000000})";

// ---- the clients (child process) ----

// Counts, per round, how many connections have received the round's message; the moment the
// last one did is reported to the parent. A connection's own count is touched by its thread
// only; the per-round totals are shared by the client threads.
struct Rounds {
  Rounds(std::size_t n, int fd, int rounds)
      : connections(n), report(fd), received(n, 0), complete(static_cast<std::size_t>(rounds)) {}
  std::size_t connections;
  int report;
  std::vector<std::size_t> received;
  std::vector<std::atomic<std::size_t>> complete;
  void got(std::size_t conn) {
    const std::size_t round = received[conn]++;
    if (round < complete.size() && complete[round].fetch_add(1) + 1 == connections) {
      const std::int64_t t = monotonicNs();
      writeAll(report, &t, sizeof t);
    }
  }
};

class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  WsClient(net::io_context& ioc, std::size_t index, Rounds& rounds)
      : ws_(ioc), index_(index), rounds_(rounds) {}

  template <class Done>
  void start(const tcp::endpoint& at, Done done) {
    beast::get_lowest_layer(ws_).async_connect(
        at, [self = shared_from_this(), at, done](const beast::error_code& ec) mutable {
          if (ec) return done(ec);
          self->ws_.async_handshake("127.0.0.1:" + std::to_string(at.port()), "/ws",
                                    [self, done](const beast::error_code& e) mutable {
                                      done(e);
                                      if (!e) self->read();
                                    });
        });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
      if (ec) return;
      self->buf_.consume(self->buf_.size());
      self->rounds_.got(self->index_);
      self->read();
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::size_t index_;
  Rounds& rounds_;
};

class RawClient : public std::enable_shared_from_this<RawClient> {
 public:
  RawClient(net::io_context& ioc, std::size_t index, Rounds& rounds, std::size_t messageSize)
      : sock_(ioc), index_(index), rounds_(rounds), size_(messageSize) {}

  template <class Done>
  void start(const tcp::endpoint& at, Done done) {
    sock_.async_connect(at, [self = shared_from_this(), done](const beast::error_code& ec) mutable {
      done(ec);
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    sock_.async_read_some(net::buffer(buf_), [self = shared_from_this()](
                                                 const beast::error_code& ec, std::size_t n) {
      if (ec) return;
      self->have_ += n;
      while (self->have_ >= self->size_) {
        self->have_ -= self->size_;
        self->rounds_.got(self->index_);
      }
      self->read();
    });
  }

  tcp::socket sock_;
  std::array<char, 4096> buf_{};
  std::size_t index_;
  Rounds& rounds_;
  std::size_t size_;
  std::size_t have_ = 0;
};

constexpr std::size_t kThreads = 4;  // client threads, and I/O threads of the bare server

// Opens `n` connections spread over a few threads with a bounded number of connects in flight,
// tells the parent "R" (or "F"), then reads until the parent closes the control pipe.
template <class Client, class... Extra>
int runClients(std::uint16_t port, std::size_t n, int rounds, int control, int report,
               Extra... extra) {
  Rounds counts(n, report, rounds);
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), port);
  bench::ClientConnections<Client> clients(
      kThreads, n, kConnectsInFlight, report,
      [&](std::size_t i, net::io_context& ctx) {
        return std::make_shared<Client>(ctx, i, counts, extra...);
      },
      [&](Client& c, std::size_t, typename bench::ClientConnections<Client>::Done done) {
        c.start(at, std::move(done));
      });
  // The parent closing the control pipe ends the run.
  char ch;
  while (::read(control, &ch, 1) > 0) {
  }
  return 0;
}

// ---- the servers (parent process) ----

struct Figures {
  double kibPerConnection = 0;
  double medianMicros = 0;
  double bestMicros = 0;
  double connectSeconds = 0;
};

// Pushes `rounds` times and takes the time until the child reports the last arrival.
template <class Push>
void measurePushes(Child& c, int rounds, Push push, Figures& f) {
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    const std::int64_t t0 = monotonicNs();
    push();
    std::int64_t t1 = 0;
    if (!readAll(c.report, &t1, sizeof t1)) {
      std::fprintf(stderr, "clients stopped reporting\n");
      std::exit(1);
    }
    micros.push_back(static_cast<double>(t1 - t0) / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(micros.begin(), micros.end());
  f.medianMicros = micros[micros.size() / 2];
  f.bestMicros = micros.front();
}

// A bare asynchronous TCP server on as many I/O threads as the HTTP server uses: every
// accepted socket with one pending read into 1 KiB; a push is one write per socket, each on
// its socket's own thread.
class RawServer {
 public:
  RawServer() {
    for (std::size_t i = 0; i < kThreads; ++i) {
      shards_.push_back(std::make_unique<Shard>());
    }
    acceptor_.emplace(shards_.front()->ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_->listen(net::socket_base::max_listen_connections);
    accept();
    for (auto& s : shards_) {
      threads_.emplace_back([sh = s.get()] {
        auto guard = net::make_work_guard(sh->ioc);
        sh->ioc.run();
      });
    }
  }
  ~RawServer() {
    for (auto& s : shards_) s->ioc.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
  std::size_t count() const { return count_.load(); }
  void pushToAll(const std::string& bytes) {
    auto shared = std::make_shared<const std::string>(bytes);
    for (auto& s : shards_) {
      net::post(s->ioc, [sh = s.get(), shared] {
        for (auto& c : sh->conns) {
          net::async_write(c->sock, net::buffer(*shared),
                           [shared](const beast::error_code&, std::size_t) {});
        }
      });
    }
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    std::array<char, 1024> buf{};
  };
  struct Shard {
    net::io_context ioc{1};
    std::vector<std::unique_ptr<Conn>> conns;  // touched on this shard's thread only
  };
  void accept() {
    Shard& shard = *shards_[next_++ % shards_.size()];
    acceptor_->async_accept(shard.ioc, [this, &shard](const beast::error_code& ec, tcp::socket s) {
      if (!ec) {
        net::post(shard.ioc, [this, &shard, sock = std::move(s)]() mutable {
          shard.conns.push_back(std::make_unique<Conn>(std::move(sock)));
          read(*shard.conns.back());
          ++count_;
        });
      }
      accept();
    });
  }
  void read(Conn& c) {
    c.sock.async_read_some(net::buffer(c.buf),
                           [this, &c](const beast::error_code& ec, std::size_t) {
                             if (!ec) read(c);
                           });
  }

  std::vector<std::unique_ptr<Shard>> shards_;
  std::optional<tcp::acceptor> acceptor_;
  std::size_t next_ = 0;
  std::atomic<std::size_t> count_{0};
  std::vector<std::thread> threads_;
};

Figures runBaseline(std::size_t n, int rounds) {
  Figures f;
  RawServer server;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long before = rssKiB();
  const auto start = std::chrono::steady_clock::now();
  Child c = forkClients([&](int control, int report) {
    return runClients<RawClient>(server.port(), n, rounds, control, report, kPayload.size());
  });
  if (!waitReady(c)) {
    std::fprintf(stderr, "baseline: the clients could not connect\n");
    std::exit(1);
  }
  while (server.count() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.connectSeconds = secondsSince(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.kibPerConnection = static_cast<double>(rssKiB() - before) / static_cast<double>(n);
  measurePushes(c, rounds, [&] { server.pushToAll(kPayload); }, f);
  finish(c);
  return f;
}

Figures runHub(std::size_t n, int rounds) {
  Figures f;
  auto hub = orvalis::newHub();
  auto router = std::make_shared<platform::http::Router>();
  router->Get("/ws", [hub](platform::http::Request& r) {
    return platform::http::UpgradeWebSocket(
        r, platform::http::WebSocketOptions{}, [hub](platform::http::WebSocket conn) {
          orvalis::registerClient(std::make_shared<orvalis::Client>(hub, std::move(conn), "bench"));
        });
  });
  platform::http::ServerOptions options;
  options.ioThreads = kThreads;
  options.maxConnectionsPerAddress = n + 16;  // every client comes from 127.0.0.1
  auto server = platform::http::HttpServer::Listen(
      "127.0.0.1:0", [router](platform::http::Request& r) { return router->Dispatch(r); },
      std::nullopt, options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    std::exit(1);
  }
  (*server)->Run();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long before = rssKiB();
  const auto start = std::chrono::steady_clock::now();
  const std::uint16_t port = (*server)->Port();
  Child c = forkClients(
      [&](int control, int report) {
        return runClients<WsClient>(port, n, rounds, control, report);
      });
  if (!waitReady(c)) {
    std::fprintf(stderr, "hub: the clients could not connect\n");
    std::exit(1);
  }
  while (hub->ClientCount() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.connectSeconds = secondsSince(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.kibPerConnection = static_cast<double>(rssKiB() - before) / static_cast<double>(n);
  measurePushes(c, rounds, [&] { hub->Broadcast(kPayload, std::string("bench")); }, f);
  finish(c);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::stoul(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 20;
  const std::size_t fitted = fitDescriptors(n);
  if (fitted < n) {
    std::printf("descriptor limit: %zu connections instead of %zu\n", fitted, n);
    n = fitted;
  }
  const Figures base = runBaseline(n, rounds);
  const Figures ours = runHub(n, rounds);

  std::printf("%zu connections of one user, %d pushes of %zu bytes, %u cores\n", n, rounds,
              kPayload.size(), std::thread::hardware_concurrency());
  std::printf("%-34s %10s %14s %14s %10s\n", "", "KiB/conn", "push, median", "push, best",
              "connect");
  auto row = [](const char* name, const Figures& f) {
    std::printf("%-34s %10.2f %11.0f us %11.0f us %8.2f s\n", name, f.kibPerConnection,
                f.medianMicros, f.bestMicros, f.connectSeconds);
  };
  row("bare TCP (baseline)", base);
  row("notification websockets", ours);
  std::printf("ratio to baseline: memory %.2f, push median %.2f\n",
              base.kibPerConnection > 0 ? ours.kibPerConnection / base.kibPerConnection : 0.0,
              base.medianMicros > 0 ? ours.medianMicros / base.medianMicros : 0.0);
  return 0;
}
