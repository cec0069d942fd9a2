// The HTTP side of the application: the root router, the front-end file server and (later) the
// notification hub.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform::http {
class Router;
}

namespace orvalis {

struct Server {
  std::shared_ptr<platform::http::Router> Router;  // every route hangs below it
  std::string FrontendDir = "frontend/dist";        // what the front-end file server serves

  // Serves plain HTTP on ":port" or "host:port"; returns only with the error that ended serving.
  std::string Start(const std::string& address) const;
  // The same over TLS with the certificate and key files.
  std::string StartTLS(const std::string& address, const std::string& certFile,
                       const std::string& keyFile) const;
};

Server NewServer();

}  // namespace orvalis
