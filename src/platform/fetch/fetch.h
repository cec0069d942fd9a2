// A plain GET of an address given by a peer (the document server's edited document), with the
// body pulled block by block so that no answer is ever held whole. Only http and https are
// spoken, only the allowed origins are reached (redirects included, a bounded number of them),
// a redirect's names inside this machine or its network only where the caller allows them, and
// both the
// connection and the whole exchange have time limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::s3 {
class ResponseStream;
}

namespace platform::fetch {

// Scheme, host and port of an address, lower-cased, the port filled in from the scheme.
struct Origin {
  std::string scheme, host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};
// The origin of an http or https address; none for anything else.
std::optional<Origin> OriginOf(std::string_view url);

struct GetOptions {
  long connectTimeoutSeconds = 10;
  long timeoutSeconds = 600;  // the whole exchange, body included
  // The only origins fetched from; an empty list reaches nothing. The address asked for is
  // reached as its origin is written, whatever its name resolves to: the caller chose it.
  std::vector<Origin> allowedOrigins;
  // A redirect to a name that resolves to a loopback, link-local or private address is refused
  // unless this is set; one to such an address written literally is followed.
  bool allowPrivateAddresses = false;
  int maxRedirects = 5;
};

// An answer whose status and headers have arrived; the body follows through Read.
class Download {
 public:
  explicit Download(std::unique_ptr<s3::ResponseStream> stream);
  ~Download();
  Download(Download&&) noexcept;
  Download& operator=(Download&&) noexcept;

  long Status() const;
  // The declared Content-Length, -1 when the answer gives none.
  std::int64_t Length() const;
  // The next bytes of the body (0 at its end), or the error's text.
  std::expected<std::size_t, std::string> Read(char* buf, std::size_t n);

 private:
  friend std::expected<Download, std::string> Get(const std::string&, const GetOptions&);
  std::string location() const;
  std::unique_ptr<s3::ResponseStream> stream_;
};

// Sends the GET and waits for the answer's head, following redirects within the allowed
// origins. The error text (never the address) for an address that is not http or https or not
// allowed, too many redirects, or an exchange that failed or timed out.
std::expected<Download, std::string> Get(const std::string& url, const GetOptions& options = {});

}  // namespace platform::fetch
