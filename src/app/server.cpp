#include "app/server.h"
#include "app/upload.h"

#include <algorithm>
#include <thread>

#include "app/app.h"
#include "app/hub.h"
#include "app/user_places.h"
#include "platform/archive/zip_writer.h"
#include "platform/memory/allocator.h"
#include "platform/mysql/pool.h"
#include "platform/redis/client.h"

namespace orvalis {

namespace {

// Blocking handlers wait on the MariaDB and Redis pools; past the smaller one's size, more
// workers would only queue on it.
std::size_t storeConnections() {
  return std::min(platform::mysql::PoolOptions{}.maxOpen, platform::redis::Options{}.MaxOpen);
}

// Malloc arenas for the whole process: three per four cores (at least four), enough that the
// workers seldom wait on one another's allocations, few enough that what a burst freed is
// reused instead of kept per thread. The I/O threads allocate too since they check sessions:
// on eight cores, eight arenas kept ~5 MiB more after a listing burst than six.
int mallocArenas() {
  return static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency() * 3 / 4, 4, 16));
}

}  // namespace

Server NewServer() {
  Server s;
  // Streamed forms are parsed with the upload's limits, its small memory share included.
  s.Options.formLimits = UploadFormLimits();
  s.Options.workers = platform::http::RequestWorkers(storeConnections());
  s.Router = std::make_shared<platform::http::Router>();
  s.FileServer = std::make_shared<const platform::http::FileServer>(s.FrontendDir);
  s.NotificationHub = NewHub();
  s.WebSocketSlots = std::make_shared<UserPlaces>(kWebSocketPlaces, kWebSocketsPerUser);
  s.ArchiveSlots = std::make_shared<UserPlaces>(kArchivePlaces, kArchivesPerUser);
  s.ArchivePool =
      std::make_shared<platform::archive::DeflatePool>(std::thread::hardware_concurrency());
  return s;
}

std::expected<std::unique_ptr<platform::http::HttpServer>, std::string> Server::Launch(
    const std::string& address, const std::optional<platform::http::TlsFiles>& tls) const {
  auto server = bind(address, tls);
  if (server) (*server)->Run();
  return server;
}

std::expected<std::unique_ptr<platform::http::HttpServer>, std::string> Server::bind(
    const std::string& address, const std::optional<platform::http::TlsFiles>& tls) const {
  std::shared_ptr<const platform::http::Router> root = Router;
  if (!root) {
    return std::unexpected(std::string("http: server has no router"));
  }
  platform::memory::BoundArenas(mallocArenas());
  platform::memory::FixMmapThreshold();
  platform::memory::TrimArenaTopsAtOnce();
  platform::memory::StartIdleTrim();
  platform::http::ServerOptions options = Options;
  // The document server's save callback carries its token in a header that grows with every
  // change it lists (9 KB for 80 changes), past what other clients ever send.
  options.largeHeaderPaths.push_back("/api/office/");
  platform::http::UseRouterRules(options, root);
  auto server = platform::http::HttpServer::Listen(
      address, [root](platform::http::Request& r) { return root->Dispatch(r); }, tls,
      std::move(options));
  if (!server) {
    return std::unexpected(server.error());
  }
  return std::move(*server);
}

std::string Server::serve(const std::string& address,
                          const std::optional<platform::http::TlsFiles>& tls,
                          const std::function<void()>& bound) const {
  auto server = bind(address, tls);
  if (!server) {
    return server.error();
  }
  if (bound) bound();
  (*server)->Run();
  return (*server)->Wait();
}

std::string Server::Start(const std::string& address, const std::function<void()>& bound) const {
  return serve(address, std::nullopt, bound);
}

std::string Server::StartTLS(const std::string& address, const std::string& certFile,
                             const std::string& keyFile,
                             const std::function<void()>& bound) const {
  return serve(address, platform::http::TlsFiles{certFile, keyFile}, bound);
}

}  // namespace orvalis
