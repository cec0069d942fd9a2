// The HTTP exchanges of the S3 client over libcurl: one request with a streamed or small body, and
// a response read either into a callback, into memory (small XML answers) or pulled block by block.
// Connections and DNS answers are shared by every request, so keep-alive connections are reused.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace platform::s3 {

// Fills buf with up to n bytes of the request body: the count, 0 at the end, or an error text.
using BodyReader = std::function<std::expected<std::size_t, std::string>(char* buf, std::size_t n)>;
// Takes the next block of a response body; false stops the transfer.
using BodySink = std::function<bool(const char* data, std::size_t n)>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // scheme://host/path?query; never logged (it may carry a signature)
  HeaderList headers;
  std::string body;       // a small body sent as it is
  BodyReader bodyReader;  // a streamed body of bodySize bytes, used when set
  std::int64_t bodySize = 0;
  long connectTimeoutSeconds = 30;
  // The whole exchange, body included; 0: none (objects may be huge), though a stalled peer
  // is still cut after a while.
  long timeoutSeconds = 0;
  // When set, asked about every address a new connection of this request would go to; false
  // refuses it, and the exchange fails as a failed connection. It sees the address the
  // connection is really made to, so a name cannot pass a check and then resolve elsewhere.
  std::function<bool(const sockaddr& peer)> admitPeer;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // names in lower case
  std::string body;    // the body when no sink took it (capped), or an error body

  std::string Header(std::string_view lowerName) const;
};

// A failure to exchange at all (connection, TLS, a body reader's error); never holds the URL.
struct TransportError {
  std::string text;
};

// A response whose body the caller pulls: Read gives the next bytes, 0 at the end.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual const HttpResponse& Head() const = 0;
  virtual std::expected<std::size_t, std::string> Read(char* buf, std::size_t n) = 0;
  // Reads the rest of the body into Head().body (error answers are small).
  virtual std::expected<void, TransportError> Drain() = 0;
};

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request. A 2xx body goes to sink when one is given; any other body is kept in the
  // response (up to a few MiB), where XML answers are read from.
  std::expected<HttpResponse, TransportError> Perform(const HttpRequest& req,
                                                      const BodySink& sink = {});

  // Sends a GET-like request and returns once the status and headers have arrived; the body is
  // then pulled through the stream, never buffered beyond a few blocks.
  std::expected<std::unique_ptr<ResponseStream>, TransportError> Open(const HttpRequest& req);

  class Shared;

 private:
  std::shared_ptr<Shared> shared_;  // streams keep it alive after the transport is gone
};

}  // namespace platform::s3
