// A small blocking HTTP/1.1 client for tests: one keep-alive connection to a server on this
// machine, plain or TLS (trusting one CA file), request targets sent exactly as given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalis::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;  // 0 when the exchange failed; body then holds the error
  HeaderList headers;
  std::string body;

  // The first value of the header (name without case), empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> Headers(std::string_view name) const;
};

class HttpClient {
 public:
  // Plain HTTP to host:port.
  explicit HttpClient(std::uint16_t port, std::string host = "127.0.0.1");
  // HTTPS to host:port; the server's certificate must chain to caFile and name the host.
  HttpClient(std::uint16_t port, std::string host, std::string caFile);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse Send(std::string_view method, std::string_view target, std::string_view body = {},
                    const HeaderList& headers = {});
  HttpResponse Get(std::string_view target, const HeaderList& headers = {}) {
    return Send("GET", target, {}, headers);
  }
  HttpResponse Post(std::string_view target, std::string_view body,
                    const HeaderList& headers = {}) {
    return Send("POST", target, body, headers);
  }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalis::testing
