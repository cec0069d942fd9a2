// The project relay at scale: N connections spread over R projects on one server, every round
// one page of each project sends a message, which reaches every page of its project; printed:
// the time until the last page of the round has its message, and the memory each connection
// costs the server. The baseline, measured first in the same run, is the notification
// websocket's own relay at the same size and shape: N tabs of R users, one tab of each user
// sending a text that reaches every tab of that user.
//
//   relay_bench [connections] [rooms] [rounds]      (default 1000 connections, 50, 20 rounds)
//
// The clients run in a forked child process, so the server's memory is the parent's alone.
#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/hub.h"
#include "app/project_relay.h"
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

constexpr std::size_t kThreads = 4;  // client threads, and I/O threads of the server
constexpr std::size_t kConnectsInFlight = 256;
// What one page tells the others: a cursor move, about the size such updates have.
const std::string kMessage =
    R"({"properties":"{\"type\":\"cursor\",\"task\":\"9a8b7c6d5e4f30211203f4e5d6c7b8a9\",)"
    R"(\"user\":\"0f1e2d3c4b5a69788796a5b4c3d2e1f0\",\"x\":412,\"y\":96}"})";

// ---- the clients (child process) ----

// Per round, how many connections have their message; the main thread of the child waits for
// the round to be complete.
class Rounds {
 public:
  Rounds(std::size_t n, int rounds) : connections_(n), received_(n, 0), complete_(rounds) {}

  void got(std::size_t conn) {
    const std::size_t round = received_[conn]++;  // each connection's count: its thread only
    if (round < complete_.size() && complete_[round].fetch_add(1) + 1 == connections_) {
      const std::lock_guard lock(mu_);
      done_ = round + 1;
      cv_.notify_all();
    }
  }

  void waitFor(std::size_t round) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ > round; });
  }

 private:
  std::size_t connections_;
  std::vector<std::size_t> received_;
  std::vector<std::atomic<std::size_t>> complete_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t done_ = 0;
};

class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(net::io_context& ioc, std::size_t index, Rounds& rounds)
      : ws_(ioc), index_(index), rounds_(rounds) {}

  template <class Done>
  void start(const tcp::endpoint& at, std::string target, Done done) {
    beast::get_lowest_layer(ws_).async_connect(
        at, [self = shared_from_this(), at, target = std::move(target),
             done](const beast::error_code& ec) mutable {
          if (ec) return done(ec);
          self->ws_.async_handshake("127.0.0.1:" + std::to_string(at.port()), target,
                                    [self, done](const beast::error_code& e) mutable {
                                      done(e);
                                      if (!e) self->read();
                                    });
        });
  }

  // Sends the text from the page's own thread, one write at a time.
  void send(const std::string& text) {
    net::post(ws_.get_executor(), [self = shared_from_this(), text] {
      self->outbox_.push_back(text);
      if (self->outbox_.size() == 1) self->write();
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

  void write() {
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()),
                    [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                      if (ec) return;
                      self->outbox_.pop_front();
                      if (!self->outbox_.empty()) self->write();
                    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::size_t index_;
  Rounds& rounds_;
  std::deque<std::string> outbox_;
};

// Opens `n` pages, page i in group i % groups at `target(group)`, tells the parent "R" (or
// "F"), waits for its go, then runs the rounds: one page of each group sends, and the time
// until every page has the round's message goes to the parent. Ends when the parent closes
// the control pipe.
int runPages(std::uint16_t port, std::size_t n, std::size_t groups, int rounds,
             const std::function<std::string(std::size_t)>& target, int control, int report) {
  Rounds counts(n, rounds);
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), port);
  bench::ClientConnections<Page> clients(
      kThreads, n, kConnectsInFlight, report,
      [&](std::size_t i, net::io_context& ctx) { return std::make_shared<Page>(ctx, i, counts); },
      [&](Page& p, std::size_t i, bench::ClientConnections<Page>::Done done) {
        p.start(at, target(i % groups), std::move(done));
      });
  auto& pages = clients.Connections();
  char go = 0;
  if (readAll(control, &go, 1) && go == 'G') {
    for (int r = 0; r < rounds; ++r) {
      const std::int64_t t0 = monotonicNs();
      for (std::size_t g = 0; g < groups && g < n; ++g) {
        pages[g]->send(kMessage);  // page g is the first of group g
      }
      counts.waitFor(static_cast<std::size_t>(r));
      const std::int64_t took = monotonicNs() - t0;
      writeAll(report, &took, sizeof took);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  char ch;
  while (::read(control, &ch, 1) > 0) {
  }
  return 0;
}

// ---- the server (parent process) ----

struct Figures {
  double kibPerConnection = 0;
  double medianMicros = 0;
  double bestMicros = 0;
  double connectSeconds = 0;
};

// Serves the router on the benchmark's I/O threads, opens the pages against it, and measures.
template <class Count>
Figures measure(const platform::http::RouterPtr& router, std::size_t n, std::size_t groups,
                int rounds, const std::function<std::string(std::size_t)>& target,
                Count registered) {
  Figures f;
  platform::http::ServerOptions options;
  options.ioThreads = kThreads;
  options.maxConnectionsPerAddress = n + 16;  // every page comes from 127.0.0.1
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
  Child c = forkClients([&](int control, int report) {
    return runPages(port, n, groups, rounds, target, control, report);
  });
  if (!waitReady(c)) {
    std::fprintf(stderr, "the clients could not connect\n");
    std::exit(1);
  }
  while (registered() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.connectSeconds = secondsSince(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.kibPerConnection = static_cast<double>(rssKiB() - before) / static_cast<double>(n);
  const char go = 'G';
  writeAll(c.control, &go, 1);
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    std::int64_t took = 0;
    if (!readAll(c.report, &took, sizeof took)) {
      std::fprintf(stderr, "clients stopped reporting\n");
      std::exit(1);
    }
    micros.push_back(static_cast<double>(took) / 1000.0);
  }
  finish(c);
  std::sort(micros.begin(), micros.end());
  f.medianMicros = micros[micros.size() / 2];
  f.bestMicros = micros.front();
  return f;
}

Figures runNotificationTabs(std::size_t n, std::size_t groups, int rounds) {
  auto hub = orvalis::NewHub();
  auto router = std::make_shared<platform::http::Router>();
  router->Get("/ws", [hub](platform::http::Request& r) {
    return platform::http::UpgradeWebSocket(
        r, platform::http::WebSocketOptions{},
        [hub, user = std::string(r.Query("user"))](platform::http::WebSocket conn) {
          orvalis::registerClient(std::make_shared<orvalis::Client>(hub, std::move(conn), user));
        });
  });
  return measure(
      router, n, groups, rounds, [](std::size_t g) { return "/ws?user=u" + std::to_string(g); },
      [&] { return hub->ClientCount(); });
}

Figures runRelay(std::size_t n, std::size_t groups, int rounds) {
  auto relay = orvalis::NewProjects(orvalis::Store{});
  auto router = std::make_shared<platform::http::Router>();
  router->Get("/ws", [relay](platform::http::Request& r) {
    return platform::http::UpgradeWebSocket(
        r, orvalis::RelayOptions(),
        [relay, project = std::string(r.Query("project"))](platform::http::WebSocket conn) {
          relay->RegisterClient(relay->NewClient(std::move(conn), "bench", project));
        });
  });
  return measure(
      router, n, groups, rounds, [](std::size_t g) { return "/ws?project=p" + std::to_string(g); },
      [&] { return relay->Hub().ClientCount(); });
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::stoul(argv[1]) : 1000;
  const std::size_t groups = std::max<std::size_t>(1, argc > 2 ? std::stoul(argv[2]) : 50);
  const int rounds = std::max(1, argc > 3 ? std::stoi(argv[3]) : 20);
  const std::size_t fitted = fitDescriptors(n);
  if (fitted < n) {
    std::printf("descriptor limit: %zu connections instead of %zu\n", fitted, n);
    n = fitted;
  }
  // Every page reports the relay's end of its connection on standard output when it closes.
  std::fflush(stdout);
  const Figures base = runNotificationTabs(n, groups, rounds);
  const Figures ours = runRelay(n, groups, rounds);

  std::printf("%zu connections in %zu rooms, %d rounds of one %zu-byte message per room, %u cores\n",
              n, groups, rounds, kMessage.size(), std::thread::hardware_concurrency());
  std::printf("%-44s %10s %16s %14s %10s\n", "", "KiB/conn", "fan-out, median", "fan-out, best",
              "connect");
  auto row = [](const char* name, const Figures& f) {
    std::printf("%-44s %10.2f %13.0f us %11.0f us %8.2f s\n", name, f.kibPerConnection,
                f.medianMicros, f.bestMicros, f.connectSeconds);
  };
  row("notification tabs, rooms by user (baseline)", base);
  row("project relay, rooms by project", ours);
  std::printf("ratio to baseline: memory %.2f, fan-out median %.2f\n",
              base.kibPerConnection > 0 ? ours.kibPerConnection / base.kibPerConnection : 0.0,
              base.medianMicros > 0 ? ours.medianMicros / base.medianMicros : 0.0);
  return 0;
}
