// A plain GET of an address given by a peer (the document server's edited document), with the
// body pulled block by block so that no answer is ever held whole. Only http and https are
// spoken, redirects are not followed, and both the connection and the whole exchange have
// time limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace platform::s3 {
class ResponseStream;
}

namespace platform::fetch {

struct GetOptions {
  long connectTimeoutSeconds = 10;
  long timeoutSeconds = 600;  // the whole exchange, body included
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
  std::unique_ptr<s3::ResponseStream> stream_;
};

// Sends the GET and waits for the answer's head. The error text (never the address) for an
// address that is not http or https, or an exchange that failed or timed out.
std::expected<Download, std::string> Get(const std::string& url, const GetOptions& options = {});

}  // namespace platform::fetch
