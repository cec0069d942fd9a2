// The HTTP server: a few I/O threads for the sockets (keep-alive, optional TLS) and a pool of
// worker threads on which each request's handler runs as a plain blocking call. The router
// makes each request's plan from its header (ServerOptions::plan, Router::Plan) and the
// connection drives it: what needs no worker (static files, refusals from the request alone,
// fixed answers) is answered on the I/O thread that read the request: no thread hops, and no
// wait behind busy workers. So is a request whose middleware can decide without blocking (the
// session check, from non-blocking store reads on that thread): its refusal, or the answer of
// an inline handler behind it. Every resource a client can make it spend is bounded: bodies are
// read only after the header, to the limit of the route they are for (held in memory, or for a
// form route streamed to the multipart parser after the route's middleware admitted the
// request), stalled reads and writes are cut by time-outs, connections are capped overall and
// per address, and streamed answers (archives) run on a pool of their own so that a client that
// does not read never holds a request worker.
//
// Which thread runs what, and what it may call there, for this server and every other thread
// group of the process: src/THREADS.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/multipart.h"
#include "platform/http/router.h"

namespace platform::http {

// Receives one line per failure the server cannot answer for (a handler that threw, a failed
// accept): the owner logs it. Called from I/O and worker threads alike.
using ErrorReporter = std::function<void(std::string_view line)>;

// The reporter servers start with: the line on standard error.
void WriteErrorLine(std::string_view line);

struct ServerOptions {
  std::size_t ioThreads = 0;              // 0: from the number of cores, at least 2, at most 8
  std::size_t workers = 0;                // threads that run blocking handlers; 0: RequestWorkers()
  std::size_t formWorkers = 8;            // threads that feed streamed forms to their parsers
  std::size_t streamWorkers = 16;         // threads that write streamed answers (archives)
  std::uint64_t bodyLimit = 1ull << 20;   // bodies held in memory (JSON): larger ones are 413
  // multipart/form-data bodies with a boundary are never held: larger ones are answered 413.
  std::uint64_t formBodyLimit = 64ull << 30;
  // What those bodies are parsed with: the roomiest limits any handler asks for (the upload's),
  // since ParseMultipartForm can hold a parsed form to stricter ones but not undo a refusal.
  // TempDir is where file parts spill (empty: the system's temporary directory).
  MultipartLimits formLimits;
  // Where the server's own failures go, the websockets it hands over included.
  ErrorReporter onError = WriteErrorLine;

  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};  // first byte to blank line
  // A request header (start line and fields) larger than headerLimit is answered 431, unless
  // its path starts with one of largeHeaderPaths: those may send up to largeHeaderLimit.
  std::size_t headerLimit = 8 << 10;
  std::size_t largeHeaderLimit = 64 << 10;
  std::vector<std::string> largeHeaderPaths;
  // The header time-out while open connections reach three quarters of maxConnections.
  std::chrono::milliseconds busyHeaderTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};    // between pieces of a body
  // The slowest a body may come on average, in bytes a second, counted over the time spent
  // waiting for the client (beyond bodyTimeout of grace), so that a body trickled a byte at a
  // time before each time-out is cut all the same; 0: no minimum.
  std::uint64_t bodyMinRate = 1024;
  // Bytes that bodies still arriving may hold in memory over the whole server (a body held
  // whole, a form's read buffers and its in-memory parts), taken in steps as their bytes
  // arrive: a body that finds no room is answered 503 and its connection closed.
  std::uint64_t bodyMemory = 256ull << 20;
  // The most of it the bodies from one client address (IPv6: its /64) may hold; 0: an eighth
  // of bodyMemory, but at least four of the largest bodies (bodyLimit, or a form's two read
  // pieces of 256 KiB and formLimits.MemoryLimit).
  std::uint64_t bodyMemoryPerAddress = 0;
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};    // keep-alive between requests
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};   // a write that makes no progress

  // Open connections (websockets included); 0: three quarters of the descriptor limit. At the
  // cap a new connection closes the one that has waited longest for a request header, and is
  // closed at once when none waits; from three quarters of it on, a header must come within
  // busyHeaderTimeout. Past the cap per client address (IPv6: its /64) a new connection is closed at once.
  std::size_t maxConnections = 0;
  std::size_t maxConnectionsPerAddress = 256;

  // Makes the plan of a request from its header (Router::Plan): the session then drives it,
  // from the body rule to where the handler runs. Unset, every request may send a form or a
  // body up to bodyLimit, forms are not admitted before their body, and the server's handler
  // runs each request on a worker (handler-only servers).
  std::function<RoutePlan(Request&)> plan;
};

// The request workers for handlers that mostly wait on stores handing out at most
// `storeConnections` connections at once: several per core, so that the cores stay busy while
// handlers wait, but never more than the stores serve at once (the rest would only queue on
// their pools). At least 4.
std::size_t RequestWorkers(std::size_t storeConnections = 64);

// Makes the router plan every request of a server with these options, which keep the router
// (and so what the plans point to) alive. The handler given to Listen then runs no request.
void UseRouterRules(ServerOptions& options, std::shared_ptr<const Router> router);

struct TlsFiles {
  std::string certFile;  // PEM, the certificate chain
  std::string keyFile;   // PEM, the private key
};

class HttpServer {
 public:
  // Loads the TLS files when given and binds the address: ":3000" (every interface),
  // "127.0.0.1:0" (a free port, see Port), "[::1]:8080", "localhost:3000". The error text
  // when a file cannot be loaded or the address cannot be bound.
  static std::expected<std::unique_ptr<HttpServer>, std::string> Listen(
      const std::string& address, Handler handler, const std::optional<TlsFiles>& tls = {},
      ServerOptions options = {});

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port (the chosen one when the address asked for 0).
  std::uint16_t Port() const;
  // Starts accepting on the I/O threads; returns at once.
  void Run();
  // Blocks until the server stops; the reason.
  std::string Wait();
  // Stops accepting and serving; running handlers finish. Safe from any thread, idempotent.
  void Stop();
  // A graceful stop: stops accepting, lets every request in flight finish its answer (each
  // answer now closes its connection) and waits for the taken-over connections (websockets,
  // which their owners close) to end, for `grace` at most; then stops as Stop does, cutting
  // what is left and the idle keep-alive connections. False when the grace ran out.
  bool Drain(std::chrono::milliseconds grace);

  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);  // through Listen

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
