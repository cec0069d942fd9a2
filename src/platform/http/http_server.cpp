// The server on Beast: single-threaded I/O contexts that the listener spreads sockets over (a
// socket's handlers all run on its context's one thread), TLS, the connection caps, the worker pools every connection shares, and
// stopping. What a connection does is in session.cpp (a request's way), session_read.cpp and
// session_write.cpp.
#include "platform/http/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/http/detail/listener.h"
#include "platform/http/detail/session.h"
#include "platform/http/forwarded.h"
#include "platform/loop/loop.h"

namespace platform::http {

namespace {

using detail::PlainStream;
using detail::Session;
using detail::TlsStream;
namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// The cap on open connections: the option, else three quarters of the descriptor limit, so
// that files, database connections and the spare descriptor always find room.
std::size_t connectionCap(const ServerOptions& o) {
  if (o.maxConnections != 0) {
    return o.maxConnections;
  }
  rlimit rl{};
  std::uint64_t fds = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    fds = rl.rlim_cur;
  } else if (rl.rlim_cur == RLIM_INFINITY) {
    fds = 1u << 20;
  }
  return static_cast<std::size_t>(std::max<std::uint64_t>(fds * 3 / 4, 16));
}

ServerOptions withReporter(ServerOptions o) {
  if (!o.onError) {
    o.onError = WriteErrorLine;
  }
  return o;
}

// A thread that has waited this long for work saw the load end: its stack and its allocator
// cache go back, and starting one again costs far less than any request that needs it.
constexpr std::chrono::seconds kLoadEnded{1};

// Two threads per core take requests as they come: under load one that finishes a request goes
// on to the next without sleeping, and waking a sleeping one costs about as much as a simple
// request. The rest join only while those are all stuck (handlers waiting on something slow).
// A few stay ready while the server is idle; the others start with the load and end after it.
platform::WorkerPool::Options requestPool(std::size_t threads) {
  const std::size_t cores = std::max<unsigned>(std::thread::hardware_concurrency(), 1);
  constexpr std::size_t kWarm = 4;
  return {.threads = threads,
          .awake = std::min(std::max<std::size_t>(2 * cores, 4), threads),
          .warm = kWarm,
          .idleExit = kLoadEnded};
}

// Forms and streamed answers come now and then: their threads start with them, and one of
// each is kept once started.
platform::WorkerPool::Options onDemandPool(std::size_t threads) {
  return {.threads = std::max<std::size_t>(threads, 1),
          .startOnDemand = true,
          .warm = 1,
          .idleExit = kLoadEnded};
}

std::string addressText(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// An address's share of the body memory: an eighth, but always room for a few of the largest
// bodies the server holds (a JSON body, a form's read pieces and in-memory parts).
std::uint64_t bodyShare(const ServerOptions& o) {
  if (o.bodyMemoryPerAddress != 0) {
    return o.bodyMemoryPerAddress;
  }
  const std::uint64_t largest =
      std::max<std::uint64_t>(o.bodyLimit, 2 * detail::kFormPiece + o.formLimits.MemoryLimit);
  return std::max(o.bodyMemory / 8, 4 * largest);
}

}  // namespace

detail::Shared::Shared(Handler h, ServerOptions o)
    : handler(std::move(h)),
      options(withReporter(std::move(o))),
      pool(requestPool(options.workers == 0 ? RequestWorkers() : options.workers)),
      feeders(onDemandPool(options.formWorkers)),
      streams(onDemandPool(options.streamWorkers)),
      connections(std::make_shared<SlotCounter>(
          std::max<std::size_t>(options.maxConnectionsPerAddress, 1), connectionCap(options))),
      bodyBudget(options.bodyMemory, bodyShare(options)) {}

struct HttpServer::Impl {
  Impl(Handler h, ServerOptions o)
      : shared(std::move(h), o),
        contexts(makeContexts(o.ioThreads)),
        listener(
            contexts, shared.stopping,
            [this](tcp::socket socket) { startSession(std::move(socket)); },
            shared.options.onError) {
    for (auto& ctx : contexts) {
      work.push_back(net::make_work_guard(*ctx));
    }
  }

  // One single-threaded context per I/O thread: connections are spread over them and never
  // share a scheduler lock.
  static std::vector<std::unique_ptr<net::io_context>> makeContexts(std::size_t wanted) {
    std::size_t n = wanted;
    if (n == 0) {
      n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
    }
    std::vector<std::unique_ptr<net::io_context>> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::make_unique<net::io_context>(1));
    }
    return out;
  }

  ~Impl() {
    stop();
    joinThreads();
    // Workers may hold connections; they go before the I/O contexts that own the sockets.
    shared.pool.Shutdown();
    shared.feeders.Shutdown();
    shared.streams.Shutdown();
  }

  std::optional<std::string> loadTls(const TlsFiles& files) {
    tls.emplace(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
    beast::error_code ec;
    tls->use_certificate_chain_file(files.certFile, ec);
    if (ec) {
      return "tls: cannot load certificate " + files.certFile + ": " + ec.message();
    }
    tls->use_private_key_file(files.keyFile, ssl::context::pem, ec);
    if (ec) {
      return "tls: cannot load key " + files.keyFile + ": " + ec.message();
    }
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
      return "tls: private key does not match the certificate";
    }
    return std::nullopt;
  }

  void startSession(tcp::socket socket) {
    beast::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    std::string remote = ignored ? std::string() : addressText(peer.address());
    std::string key = ClientKey(remote);
    auto ticket = admit(key);
    if (!ticket) {
      socket.close(ignored);  // past a cap: closed at once, the listen queue keeps draining
      return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      std::make_shared<Session<TlsStream>>(TlsStream(std::move(socket), *tls), shared,
                                           std::move(remote), std::move(key), std::move(ticket))
          ->Start();
    } else {
      std::make_shared<Session<PlainStream>>(PlainStream(std::move(socket)), shared,
                                             std::move(remote), std::move(key), std::move(ticket))
          ->Start();
    }
  }

  // A place under the connection caps. At the total cap, the connection that has waited
  // longest for a header is closed to make room: it gives its place back as it goes, so the
  // new one may take a place past the cap meanwhile.
  std::shared_ptr<void> admit(const std::string& key) {
    auto ticket = shared.connections->TryTake(key);
    if (!ticket && shared.connections->KeyHasRoom(key) && shared.waiting.CloseOldest()) {
      ticket = shared.connections->TryTake(key, true);
    }
    return ticket;
  }

  void run() {
    const std::lock_guard lock(mutex);
    if (running || stopped) {
      return;
    }
    running = true;
    listener.Start();
    for (auto& ctx : contexts) {
      threads.emplace_back([this, c = ctx.get()] { runLoop(*c, shared.options.onError); });
    }
  }

  static void runLoop(net::io_context& ctx, const ErrorReporter& onError) {
    // The stores' non-blocking clients keep their connections of this loop until it ends.
    const platform::loop::Scope loop(ctx);
    while (true) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        onError(std::string("http: I/O thread: ") + e.what());
      }
    }
  }

  void stop() {
    {
      const std::lock_guard lock(mutex);
      if (stopped) {
        return;
      }
      stopped = true;
    }
    shared.stopping = true;
    work.clear();
    for (auto& ctx : contexts) {
      ctx->stop();
    }
    stoppedCv.notify_all();
  }

  bool drain(std::chrono::milliseconds grace) {
    {
      const std::lock_guard lock(mutex);
      if (stopped) {
        return true;
      }
    }
    shared.draining = true;
    listener.Close();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const auto settled = [this] {
      return shared.inFlight.load(std::memory_order_acquire) == 0 &&
             shared.takenOver.load(std::memory_order_acquire) == 0;
    };
    // A poll, not a signal from every answer's end: the stop happens once, requests all the time.
    constexpr std::chrono::milliseconds kPoll{20};
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPoll);
    }
    const bool done = settled();
    stop();
    return done;
  }

  void joinThreads() {
    std::vector<std::thread> toJoin;
    {
      const std::lock_guard lock(mutex);
      toJoin.swap(threads);
    }
    for (auto& t : toJoin) {
      if (t.joinable()) {
        t.join();
      }
    }
  }

  std::string wait() {
    {
      std::unique_lock lock(mutex);
      stoppedCv.wait(lock, [this] { return stopped; });
    }
    joinThreads();
    return "http: server closed";
  }

  detail::Shared shared;
  std::optional<ssl::context> tls;  // before the context: sessions use it until they are gone
  std::vector<std::unique_ptr<net::io_context>> contexts;
  detail::Listener listener;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::mutex mutex;
  std::condition_variable stoppedCv;
  bool running = false;
  bool stopped = false;
  std::vector<std::thread> threads;
};

void UseRouterRules(ServerOptions& options, std::shared_ptr<const Router> router) {
  options.plan = [router = std::move(router)](Request& r) { return router->Plan(r); };
}

std::size_t RequestWorkers(std::size_t storeConnections) {
  constexpr std::size_t kPerCore = 8;
  const std::size_t cores = std::max<unsigned>(std::thread::hardware_concurrency(), 1);
  const std::size_t cap = storeConnections == 0 ? cores * kPerCore : storeConnections;
  return std::max<std::size_t>(std::min(cores * kPerCore, cap), 4);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::Listen(
    const std::string& address, Handler handler, const std::optional<TlsFiles>& tls,
    ServerOptions options) {
  try {
    auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
    if (tls) {
      if (auto err = impl->loadTls(*tls)) {
        return std::unexpected(*err);
      }
    }
    if (auto err = impl->listener.Bind(address)) {
      return std::unexpected(*err);
    }
    return std::make_unique<HttpServer>(std::move(impl));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("http: ") + e.what());
  }
}

std::uint16_t HttpServer::Port() const { return impl_->listener.Port(); }

void HttpServer::Run() { impl_->run(); }

std::string HttpServer::Wait() { return impl_->wait(); }

void HttpServer::Stop() { impl_->stop(); }

bool HttpServer::Drain(std::chrono::milliseconds grace) { return impl_->drain(grace); }

void WriteErrorLine(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace platform::http
