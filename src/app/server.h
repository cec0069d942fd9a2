// The HTTP side of the application: the root router, the front-end file server, the notification
// hub, the server's limits and per-user caps, the archive deflaters and the trusted proxies, and
// the calls that serve them.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/forwarded.h"
#include "platform/http/http_server.h"
#include "platform/http/router.h"
#include "platform/http/static_files.h"

namespace platform::archive {
class DeflatePool;
}

namespace orvalis {

class Hub;
class UserPlaces;  // app/user_places.h

struct Server {
  std::shared_ptr<platform::http::Router> Router;  // every route hangs below it
  // Serves the front-end's files; InitAPI rebuilds it when FrontendDir was changed after
  // NewServer (tests point it at a temporary tree).
  std::shared_ptr<const platform::http::FileServer> FileServer;
  std::string FrontendDir = "frontend/dist";
  // The registry of notification websockets; its loop runs from NewServer on.
  std::shared_ptr<Hub> NotificationHub;
  // The HTTP server's limits (bodies, time-outs, connection caps) and where its errors go;
  // the route rules are added from Router when serving starts.
  platform::http::ServerOptions Options;
  // Places per user, counted over every process on the same Redis: open websockets, and folder
  // archives being written.
  std::shared_ptr<UserPlaces> WebSocketSlots;
  std::shared_ptr<UserPlaces> ArchiveSlots;
  // The threads that deflate folder archives, one per core, shared by every archive.
  std::shared_ptr<platform::archive::DeflatePool> ArchivePool;
  // The reverse proxies whose X-Forwarded-For names the client; none by default.
  platform::http::TrustedProxies TrustedProxies;

  // The client's address for the sign-in throttle, sessions and logs: the peer, or behind a
  // trusted proxy the client it forwards for.
  std::string ClientAddress(const platform::http::Request& r) const {
    return TrustedProxies.ClientAddress(r.RemoteAddr(), r.AllHeaders().Values("X-Forwarded-For"));
  }

  // Serves plain HTTP on ":port" or "host:port"; returns only with the error that ended serving.
  // `bound` runs once the address is bound, before the first request is served, so that what it
  // says (the listening line) is never said of a server that could not start.
  std::string Start(const std::string& address, const std::function<void()>& bound = {}) const;
  // The same over TLS with the certificate and key files; a file that cannot be loaded is the
  // error returned, before `bound` runs.
  std::string StartTLS(const std::string& address, const std::string& certFile,
                       const std::string& keyFile,
                       const std::function<void()>& bound = {}) const;

  // Binds and starts serving in the background, for callers that need the bound port (tests,
  // benchmarks); serving stops when the handle is destroyed.
  std::expected<std::unique_ptr<platform::http::HttpServer>, std::string> Launch(
      const std::string& address,
      const std::optional<platform::http::TlsFiles>& tls = std::nullopt) const;

 private:
  // Loads the TLS files and binds, serving nothing yet.
  std::expected<std::unique_ptr<platform::http::HttpServer>, std::string> bind(
      const std::string& address, const std::optional<platform::http::TlsFiles>& tls) const;
  std::string serve(const std::string& address,
                    const std::optional<platform::http::TlsFiles>& tls,
                    const std::function<void()>& bound) const;
};

inline constexpr std::size_t kWebSocketsPerUser = 16;
inline constexpr std::size_t kArchivesPerUser = 2;

// A root router with no routes, the front-end file server over "frontend/dist", the default
// server limits and the per-user caps above.
Server NewServer();

}  // namespace orvalis
