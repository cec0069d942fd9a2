// Over the S3 client's libcurl transport: the same pulled streams, shared connections and
// protocol limits, with the time limits of a fetch.
#include "platform/fetch/fetch.h"

#include <charconv>

#include "platform/s3/transport.h"

namespace platform::fetch {
namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != prefix[i]) return false;
  }
  return true;
}

s3::Transport& transport() {
  static s3::Transport shared;
  return shared;
}

}  // namespace

Download::Download(std::unique_ptr<s3::ResponseStream> stream) : stream_(std::move(stream)) {}
Download::~Download() = default;
Download::Download(Download&&) noexcept = default;
Download& Download::operator=(Download&&) noexcept = default;

long Download::Status() const { return stream_->Head().status; }

std::int64_t Download::Length() const {
  const std::string text = stream_->Head().Header("content-length");
  std::int64_t n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

std::expected<std::size_t, std::string> Download::Read(char* buf, std::size_t n) {
  return stream_->Read(buf, n);
}

std::expected<Download, std::string> Get(const std::string& url, const GetOptions& options) {
  if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) {
    return std::unexpected(std::string("fetch: only http and https addresses are fetched"));
  }
  s3::HttpRequest req;
  req.url = url;
  req.connectTimeoutSeconds = options.connectTimeoutSeconds;
  req.timeoutSeconds = options.timeoutSeconds;
  auto opened = transport().Open(req);
  if (!opened) return std::unexpected("fetch: " + opened.error().text);
  return Download(std::move(*opened));
}

}  // namespace platform::fetch
