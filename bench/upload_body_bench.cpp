// Multipart uploads through the streamed form: POST "/upload" takes the form and moves its part
// "file" into the destination directory (a rename from the spool on the same file system), GET
// "/ping" answers a few bytes. upload_body_bench.sh posts 1 GiB to it beside a raw PUT to nginx.
// "probe" mode times GET "/ping" on one keep-alive connection while an upload runs, to show
// whether spooling stalls the other sockets of an I/O thread.
//
//   upload_body_bench serve <address> <destination dir> <spool dir> [io-threads]
//   upload_body_bench probe <port> <seconds>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/http/http_server.h"
#include "platform/http/multipart.h"
#include "platform/http/router.h"

namespace {

using platform::http::Request;
using platform::http::Response;

Response moveUpload(Request& r, const std::filesystem::path& dest) {
  auto form = platform::http::ParseMultipartForm(r);
  if (!form) {
    return Response::Error(413, "File too big");
  }
  auto* file = form->File("file");
  if (file == nullptr) {
    return Response::Error(400, "Bad request");
  }
  const auto size = file->Size();
  if (auto moved = file->MoveTo(dest / "upload.bin"); !moved) {
    return Response::Error(500, moved.error());
  }
  Response res;
  res.SetBody(std::to_string(size) + "\n");
  return res;
}

int serve(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s serve <address> <destination> <spool> [io-threads]\n", argv[0]);
    return 2;
  }
  const std::string address = argv[2];
  const std::filesystem::path dest = argv[3];
  platform::http::ServerOptions options;
  options.formLimits.TempDir = argv[4];
  if (argc > 5) {
    options.ioThreads = std::stoul(argv[5]);
  }

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto router = std::make_shared<platform::http::Router>();
  router->Post("/upload", [dest](Request& r) { return moveUpload(r, dest); });
  router->Get("/ping", [](Request&) {
    Response res;
    res.Header().Set("Content-Type", "text/plain");
    res.SetBody("pong\n");
    return res;
  });
  auto server = platform::http::HttpServer::Listen(
      address, [router](Request& r) { return router->Dispatch(r); }, std::nullopt, options);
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

// Reads one short answer: up to the end of its body, which is "pong\n".
bool readPong(int fd) {
  std::string got;
  char buf[1024];
  while (got.find("pong\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return false;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

int probe(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s probe <port> <seconds>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[2]));
  const auto seconds = std::stod(argv[3]);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<double> ms;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const auto start = std::chrono::steady_clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0 || !readPong(fd)) {
      std::fprintf(stderr, "probe: connection lost\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    ::usleep(1000);
  }
  ::close(fd);
  if (ms.empty()) {
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%zu %.3f %.3f %.3f\n", ms.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100],
              ms.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") {
    return serve(argc, argv);
  }
  if (mode == "probe") {
    return probe(argc, argv);
  }
  std::fprintf(stderr, "usage: %s serve|probe ...\n", argv[0]);
  return 2;
}
