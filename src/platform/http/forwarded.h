// The client address of a request that came through reverse proxies. Behind a proxy every peer
// is the proxy itself; only proxies named here are believed about who they forward for, and
// X-Forwarded-For from any other peer is ignored, since a client can send whatever it likes.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

class TrustedProxies {
 public:
  // A list of addresses and networks, separated by commas or blanks: "127.0.0.1, 10.0.0.0/8,
  // ::1, fd00::/8". Empty trusts nobody. An entry that is not an address (or a prefix longer
  // than the address) is the error.
  static std::expected<TrustedProxies, std::string> Parse(std::string_view list);

  bool Empty() const { return networks_.empty(); }
  // Whether the address (IPv4, IPv6 or IPv4-mapped IPv6, as text) lies in a listed network.
  bool Trusts(std::string_view address) const;

  // The address to take as the client's: the peer, unless the peer is trusted; then the
  // right-most X-Forwarded-For entry (over every header line, in order) that is not trusted
  // itself, or the left-most entry when every one is. An entry that is not an address ends the
  // walk at the last address believed, since nothing left of it can be trusted.
  std::string ClientAddress(std::string_view peer,
                            const std::vector<std::string_view>& forwardedFor) const;

 private:
  struct Network {
    std::array<unsigned char, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    unsigned prefix = 128;
  };
  std::vector<Network> networks_;
};

// The key the server counts a client under for its per-address caps (connections, body
// memory): an IPv4 address (also one written IPv4-mapped) as it stands, an IPv6 address by its
// /64 ("2001:db8:1:2::/64"), since one client usually holds a whole /64 and can pick any address
// in it. Text that is no address is its own key.
std::string ClientKey(std::string_view address);

}  // namespace platform::http
