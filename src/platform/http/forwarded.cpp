/*
 * Turns a text list of proxy addresses and networks into prefixes, checks peer addresses against
 * them, picks the client address out of X-Forwarded-For, and derives the key a client is counted
 * under. Every address passes through parseAddress into 16 bytes, with IPv4 stored in IPv4-mapped
 * form, so one bitwise prefix compare serves both families. For the same reason an IPv4 prefix
 * length is shifted by 96 bits. ClientAddress walks the forwarded hops with Trusts and rewrites
 * each one through canonical, so a client's address text is the same however a proxy wrote it.
 */
#include "platform/http/forwarded.h"

#include <arpa/inet.h>

#include <optional>

namespace platform::http {
namespace {

using Bytes = std::array<unsigned char, 16>;

constexpr unsigned kMappedPrefix = 96;  // the bits in front of an IPv4 address in ::ffff:a.b.c.d

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address as 16 bytes, and whether it was written as IPv4. Brackets around an
// IPv6 address are allowed, as some proxies write them.
std::optional<std::pair<Bytes, bool>> parseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // The longest IPv6 text, one with an IPv4 tail, is 45 characters, so anything longer is refused
  // without being parsed.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not give.
  const std::string s(text);
  Bytes out{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::copy(v4, v4 + 4, out.begin() + 12);
    return std::pair{out, true};
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return std::pair{out, false};
  return std::nullopt;
}

// The address in its usual form (IPv4 dotted, IPv6 compressed in lower case), so that one client
// is one throttle key however a proxy wrote it.
std::string canonical(const std::pair<Bytes, bool>& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.second) {
    inet_ntop(AF_INET, a.first.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, a.first.data(), text, sizeof text);
  }
  return text;
}

// Compares the leading bits of the two addresses; bits must be at most 128, which Parse ensures.
// For bits = 20, bytes 0 and 1 are compared whole and byte 2 under the mask 0xf0.
bool samePrefix(const Bytes& a, const Bytes& b, unsigned bits) {
  std::size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  if (bits == 0) return true;
  // For bits = 4: 0xff << 4 is 0xff0, and the cast keeps 0xf0.
  const auto mask = static_cast<unsigned char>(0xff << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

std::optional<unsigned> parsePrefix(std::string_view digits, unsigned max) {
  // Four or more digits can't be at most 128, and the limit also keeps v from overflowing.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

std::expected<TrustedProxies, std::string> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    // Commas, spaces and tabs all separate entries; runs of them such as ", " yield empty entries,
    // which are skipped.
    const auto end = list.find_first_of(", \t");
    const std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    const auto slash = entry.find('/');
    const auto address = parseAddress(entry.substr(0, slash));
    if (!address) return std::unexpected("not an address: \"" + std::string(entry) + "\"");
    // An entry without a slash names one host, so all 128 bits must match.
    Network n{address->first, 128};
    if (slash != std::string_view::npos) {
      const unsigned max = address->second ? 32 : 128;
      const auto bits = parsePrefix(entry.substr(slash + 1), max);
      if (!bits) return std::unexpected("not a network prefix: \"" + std::string(entry) + "\"");
      n.prefix = address->second ? *bits + kMappedPrefix : *bits;
    }
    out.networks_.push_back(n);
  }
  return out;
}

bool TrustedProxies::Trusts(std::string_view address) const {
  if (networks_.empty()) return false;
  const auto parsed = parseAddress(trim(address));
  if (!parsed) return false;
  for (const auto& n : networks_) {
    if (samePrefix(n.bytes, parsed->first, n.prefix)) return true;
  }
  return false;
}

std::string TrustedProxies::ClientAddress(
    std::string_view peer, const std::vector<std::string_view>& forwardedFor) const {
  // A peer that isn't trusted could write any header, so its X-Forwarded-For is not read.
  if (!Trusts(peer)) return std::string(peer);
  std::vector<std::string_view> hops;
  // Hops from every header line are joined in order, so the last hop is the one the nearest proxy
  // added.
  for (std::string_view line : forwardedFor) {
    while (!line.empty()) {
      const auto comma = line.find(',');
      hops.push_back(trim(line.substr(0, comma)));
      line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
    }
  }
  std::string client(peer);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const auto hop = parseAddress(*it);
    // A malformed hop leaves client at the last address believed, which is the peer when the
    // right-most hop is already bad.
    if (!hop) break;
    client = canonical(*hop);
    if (!Trusts(client)) break;
  }
  return client;
}

std::string ClientKey(std::string_view address) {
  auto parsed = parseAddress(address);
  if (!parsed) return std::string(address);
  auto& [bytes, v4] = *parsed;
  const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // This matches text written as IPv4 and text written as ::ffff:a.b.c.d, so both count under one
  // key.
  if (v4 || samePrefix(bytes, mapped, kMappedPrefix)) {
    return canonical({bytes, true});
  }
  // Clears the low 64 bits: 2001:db8:1:2:a:b:c:d gives "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return canonical(*parsed) + "/64";
}

}  // namespace platform::http
