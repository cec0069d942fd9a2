// Over the S3 client's libcurl transport: the same pulled streams, shared connections and
// protocol limits, with the time limits of a fetch. Redirects are followed here, not by curl, so
// that every hop is held to the allowed origins and addresses.
#include "platform/fetch/fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/c_deleter.h"
#include "platform/s3/transport.h"

namespace platform::fetch {
namespace {

s3::Transport& transport() {
  static s3::Transport shared;
  return shared;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// The host as getaddrinfo takes it: IPv6 literals without their brackets.
std::string bareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

bool isPrivateV4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return in(0x00000000, 8) || in(0x7f000000, 8) || in(0x0a000000, 8) || in(0xac100000, 12) ||
         in(0xc0a80000, 16) || in(0xa9fe0000, 16) || in(0x64400000, 10);
}

bool isPrivateV6(const in6_addr& a) {
  const unsigned char* b = a.s6_addr;
  static const unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                       // link-local
  if ((b[0] & 0xfe) == 0xfc) return true;                                       // unique local
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) {
    std::uint32_t v4 = 0;
    std::memcpy(&v4, b + 12, 4);
    return isPrivateV4(ntohl(v4));
  }
  return false;
}

bool isLiteralAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool isPrivatePeer(const sockaddr& peer) {
  if (peer.sa_family == AF_INET) {
    return isPrivateV4(ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr));
  }
  if (peer.sa_family == AF_INET6) {
    return isPrivateV6(reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
  }
  return true;  // neither IPv4 nor IPv6: nothing a fetch should reach
}

// Whether the connections of a fetch of this address must be held off private addresses: the
// name was checked before the request, and this holds curl's own resolution to the same rule.
bool holdsOffPrivatePeers(const std::string& url, const GetOptions& options, bool redirected) {
  if (!redirected || options.allowPrivateAddresses) return false;
  auto origin = OriginOf(url);
  return origin && !isLiteralAddress(bareHost(origin->host));
}

using AddrInfoPtr = std::unique_ptr<addrinfo, CDeleter<freeaddrinfo>>;

// Whether any address the name resolves to lies inside this machine or a private network; an
// error text when it does not resolve.
std::expected<bool, std::string> resolvesPrivate(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) {
    return std::unexpected(std::string("fetch: the host does not resolve"));
  }
  AddrInfoPtr list(raw);
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      if (isPrivateV4(ntohl(in->sin_addr.s_addr))) return true;
    } else if (a->ai_family == AF_INET6) {
      if (isPrivateV6(reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)) return true;
    }
  }
  return false;
}

// Refuses an address outside the allowed origins, and a redirect's name that leads inside this
// machine or its network when that is not allowed.
std::expected<void, std::string> checkAddress(const std::string& url, const GetOptions& options,
                                              bool redirected) {
  auto origin = OriginOf(url);
  if (!origin) {
    return std::unexpected(std::string("fetch: only http and https addresses are fetched"));
  }
  bool allowed = false;
  for (const Origin& o : options.allowedOrigins) allowed = allowed || o == *origin;
  if (!allowed) return std::unexpected(std::string("fetch: the address is not an allowed origin"));
  const std::string host = bareHost(origin->host);
  if (!redirected || options.allowPrivateAddresses || isLiteralAddress(host)) return {};
  auto inside = resolvesPrivate(host);
  if (!inside) return std::unexpected(inside.error());
  if (*inside) {
    return std::unexpected(std::string("fetch: the host resolves to a private address"));
  }
  return {};
}

// The address a redirect's Location names, resolved against the address that answered.
std::optional<std::string> redirectTarget(const std::string& from, const std::string& location) {
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<Origin> OriginOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin o{lower(parsed->scheme()), lower(parsed->encoded_host()), 0};
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  if (o.host.empty()) return std::nullopt;
  if (parsed->has_port()) {
    const std::string_view p = parsed->port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    o.port = static_cast<std::uint16_t>(value);
  } else {
    o.port = o.scheme == "https" ? 443 : 80;
  }
  return o;
}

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

std::string Download::location() const { return stream_->Head().Header("location"); }

std::expected<Download, std::string> Get(const std::string& url, const GetOptions& options) {
  std::string at = url;
  for (int hop = 0;; ++hop) {
    if (auto checked = checkAddress(at, options, hop > 0); !checked) {
      return std::unexpected(checked.error());
    }
    s3::HttpRequest req;
    req.url = at;
    req.connectTimeoutSeconds = options.connectTimeoutSeconds;
    req.timeoutSeconds = options.timeoutSeconds;
    if (holdsOffPrivatePeers(at, options, hop > 0)) {
      req.admitPeer = [](const sockaddr& peer) { return !isPrivatePeer(peer); };
    }
    auto opened = transport().Open(req);
    if (!opened) return std::unexpected("fetch: " + opened.error().text);
    Download answer(std::move(*opened));
    if (!isRedirect(answer.Status())) return answer;
    if (hop >= options.maxRedirects) {
      return std::unexpected(std::string("fetch: too many redirects"));
    }
    auto next = redirectTarget(at, answer.location());
    if (!next) return std::unexpected(std::string("fetch: a redirect names no address"));
    at = std::move(*next);
  }
}

}  // namespace platform::fetch
