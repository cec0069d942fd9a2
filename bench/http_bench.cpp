// The HTTP layer alone under load, without the application: GET "/bench" answers a few bytes
// from a route, GET "/file/<name>" serves a file of the given directory through the static-file
// service. For profiling the server's own share of a small request (perf record -g on it under
// wrk -t4 -c64); http_bench.sh measures the whole server against its baselines and prints the
// goals (a static file >= 1.1 x nginx serving it, a 401 >= 1.0 x nginx `return 200`, a
// session-checked GET >= 1.2 x the bare store loop).
//
//   http_bench [address] [directory] [io-threads] [workers]
//   (default 127.0.0.1:0, the current directory and the server's own thread counts)
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/http/http_server.h"
#include "platform/http/router.h"
#include "platform/http/static_files.h"

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  const std::string dir = argc > 2 ? argv[2] : ".";
  platform::http::ServerOptions options;
  if (argc > 3) {
    options.ioThreads = std::stoul(argv[3]);
  }
  if (argc > 4) {
    options.workers = std::stoul(argv[4]);
  }

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto router = std::make_shared<platform::http::Router>();
  router->Get("/bench", [](platform::http::Request&) {
    platform::http::Response res;
    res.Header().Set("Content-Type", "text/plain");
    res.SetBody("hello, bench\n");
    return res;
  });
  const platform::http::FileServer files(dir);
  router->HandlePrefix("/file", [&files](platform::http::Request& r) {
    r.SetPath(r.Path().substr(5));
    return files.Serve(r);
  });

  auto server = platform::http::HttpServer::Listen(
      address, [router](platform::http::Request& r) { return router->Dispatch(r); }, std::nullopt,
      options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  (*server)->Run();
  std::printf("listening on %u\n", static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*server)->Stop();
  return 0;
}
