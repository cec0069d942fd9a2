// Notification websockets at scale: N connections of one user open on one server, then the
// memory each costs the server and the time one pushed notification takes to reach all of
// them. The same figures for N bare asynchronous TCP connections (a socket, a 1 KiB read
// buffer, a pending read; the push written to each socket directly) are the baseline.
//
//   ws_bench [connections] [rounds] [pushes]   (default 10000 connections, 5 rounds, 10 pushes)
//
// A round is one run of the baseline and one of the hub, in that order, each in a fresh
// process (so each one's memory is its own and none inherits the other's heap), with the
// clients in a child of that process. A run's push time is the median of its pushes; the
// figures are the least, median and greatest over the rounds. Every process takes
// CLOCK_MONOTONIC, which is shared by the processes of one machine.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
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
using tcp = boost::asio::ip::tcp;
using namespace bench;

constexpr std::size_t kConnectsInFlight = 256;
constexpr std::size_t kThreads = 4;  // I/O threads of both servers, and client threads
constexpr double kGoalKiB = 8.0;     // server memory per connection, at most
constexpr double kGoalMs = 50.0;     // one push to every connection, less than

const std::string kPayload =
    R"({"id":"5b0e4c1f9d8a4e27b3f6a1c2d4e5f607","sender":"0f1e2d3c4b5a69788796a5b4c3d2e1f0",)"
    R"("message":"shared quarterly-report-final.xlsx with you","receiver":"bench",)"
    R"("app":"files","type":"file_share","item":"9a8b7c6d5e4f30211203f4e5d6c7b8a9",)"
    R"("is_read":false,"created":1700000000})";

// ---- the clients (a child of the server's process) ----

class RawClient : public std::enable_shared_from_this<RawClient> {
 public:
  RawClient(net::io_context& ioc, std::size_t index, Arrivals& arrivals, std::size_t size)
      : sock_(ioc), index_(index), arrivals_(arrivals), size_(size) {}

  void start(const tcp::endpoint& at, FrameClient::Done done) {
    sock_.async_connect(at, [self = shared_from_this(), done](const boost::system::error_code& ec) {
      done(ec);
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    sock_.async_read_some(net::buffer(buf_), [self = shared_from_this()](
                                                 const boost::system::error_code& ec, std::size_t n) {
      if (ec) return;
      self->have_ += n;
      while (self->have_ >= self->size_) {
        self->have_ -= self->size_;
        self->arrivals_.got(self->index_);
      }
      self->read();
    });
  }

  tcp::socket sock_;
  std::array<char, 4096> buf_{};
  std::size_t index_;
  Arrivals& arrivals_;
  std::size_t size_;
  std::size_t have_ = 0;
};

// Opens `n` connections, tells the server "R" (or "F"), then reads until the control pipe is
// closed.
template <class Client, class Start, class... Extra>
int runClients(std::size_t n, std::size_t pushes, int control, int report, Start start,
               Extra... extra) {
  Arrivals arrivals(n, report, pushes);
  ClientConnections<Client> clients(
      kThreads, n, kConnectsInFlight, report,
      [&](std::size_t i, net::io_context& ctx) {
        return std::make_shared<Client>(ctx, i, arrivals, extra...);
      },
      [&](Client& c, std::size_t, FrameClient::Done done) { start(c, std::move(done)); });
  char ch;
  while (::read(control, &ch, 1) > 0) {
  }
  return 0;
}

// ---- one run (a process of its own) ----

struct RunFigures {
  double kibPerConnection = 0;
  double pushMs = 0;  // median of the run's pushes
  double connectSeconds = 0;
};

// Opens the clients, takes the memory, pushes `pushes` times, each timed until the last client
// has it.
template <class OpenClients, class Count, class Push>
RunFigures measureRun(std::size_t n, std::size_t pushes, OpenClients open, Count count,
                      Push push) {
  RunFigures f;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long before = rssKiB();
  const auto start = std::chrono::steady_clock::now();
  Child c = forkClients(open);
  if (!waitReady(c)) {
    std::fprintf(stderr, "the clients could not connect\n");
    std::exit(1);
  }
  while (count() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.connectSeconds = secondsSince(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.kibPerConnection = static_cast<double>(rssKiB() - before) / static_cast<double>(n);
  std::vector<double> ms;
  for (std::size_t i = 0; i < pushes; ++i) {
    const std::int64_t t0 = monotonicNs();
    push();
    const auto done = awaitRound(c.report);
    if (!done) {
      std::fprintf(stderr, "a push did not reach every connection\n");
      std::exit(1);
    }
    ms.push_back(static_cast<double>(done->last.front() - t0) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  f.pushMs = spreadOf(ms).median;
  finish(c);
  return f;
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
                           [shared](const boost::system::error_code&, std::size_t) {});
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
    acceptor_->async_accept(shard.ioc, [this, &shard](const boost::system::error_code& ec,
                                                      tcp::socket s) {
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
                           [this, &c](const boost::system::error_code& ec, std::size_t) {
                             if (!ec) read(c);
                           });
  }

  std::vector<std::unique_ptr<Shard>> shards_;
  std::optional<tcp::acceptor> acceptor_;
  std::size_t next_ = 0;
  std::atomic<std::size_t> count_{0};
  std::vector<std::thread> threads_;
};

RunFigures runBaseline(std::size_t n, std::size_t pushes) {
  RawServer server;
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), server.port());
  return measureRun(
      n, pushes,
      [&](int control, int report) {
        return runClients<RawClient>(
            n, pushes, control, report,
            [&](RawClient& c, FrameClient::Done done) { c.start(at, std::move(done)); },
            kPayload.size());
      },
      [&] { return server.count(); }, [&] { server.pushToAll(kPayload); });
}

RunFigures runHub(std::size_t n, std::size_t pushes) {
  auto hub = orvalis::NewHub();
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
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), (*server)->Port());
  auto none = std::make_shared<const FrameClient::Headers>();
  return measureRun(
      n, pushes,
      [&](int control, int report) {
        return runClients<FrameClient>(
            n, pushes, control, report, [&](FrameClient& c, FrameClient::Done done) {
              c.start(at, "/ws", none, std::move(done));
            });
      },
      [&] { return hub->ClientCount(); },
      [&] { hub->Broadcast(kPayload, std::string("bench")); });
}

// Runs one of the two in a fresh process and reads its figures back.
template <class Run>
RunFigures inProcess(Run run) {
  int out[2];
  if (::pipe(out) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const RunFigures f = run();
    writeAll(out[1], &f, sizeof f);
    std::_Exit(0);
  }
  ::close(out[1]);
  RunFigures f;
  const bool got = readAll(out[0], &f, sizeof f);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return f;
}

struct Series {
  std::vector<double> kib, ms, connect;
  void add(const RunFigures& f) {
    kib.push_back(f.kibPerConnection);
    ms.push_back(f.pushMs);
    connect.push_back(f.connectSeconds);
  }
};

void printRow(const char* name, const Series& s) {
  std::printf("%-26s %-22s %-26s %s\n", name, formatSpread(spreadOf(s.kib), 2).c_str(),
              formatSpread(spreadOf(s.ms), 1).c_str(),
              formatSpread(spreadOf(s.connect), 2).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::stoul(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::size_t pushes = argc > 3 ? std::stoul(argv[3]) : 10;
  const std::size_t fitted = fitDescriptors(n);
  if (fitted < n) {
    std::printf("descriptor limit: %zu connections instead of %zu\n", fitted, n);
    n = fitted;
  }
  Series base, hub;
  for (int r = 0; r < rounds; ++r) {
    base.add(inProcess([&] { return runBaseline(n, pushes); }));
    hub.add(inProcess([&] { return runHub(n, pushes); }));
  }

  std::printf("%zu connections of one user, %d rounds of %zu pushes of %zu bytes, %u cores\n", n,
              rounds, pushes, kPayload.size(), std::thread::hardware_concurrency());
  std::printf("min / median / max over the rounds\n");
  std::printf("%-26s %-22s %-26s %s\n", "", "KiB/conn", "push to all, ms", "connect, s");
  printRow("bare TCP (baseline)", base);
  printRow("notification websockets", hub);
  const Spread baseKib = spreadOf(base.kib), hubKib = spreadOf(hub.kib);
  const Spread baseMs = spreadOf(base.ms), hubMs = spreadOf(hub.ms);
  std::printf("ratio to baseline (medians): memory %.2f, push %.2f\n",
              baseKib.median > 0 ? hubKib.median / baseKib.median : 0.0,
              baseMs.median > 0 ? hubMs.median / baseMs.median : 0.0);
  std::printf("goal: memory <= %.0f KiB/conn: median %.2f, max %.2f (%s)\n", kGoalKiB,
              hubKib.median, hubKib.max, hubKib.max <= kGoalKiB ? "met" : "not met");
  std::printf("goal: push to all < %.0f ms: median %.1f, min %.1f (%s; baseline median %.1f)\n",
              kGoalMs, hubMs.median, hubMs.min, hubMs.median < kGoalMs ? "met" : "not met",
              baseMs.median);
  return 0;
}
