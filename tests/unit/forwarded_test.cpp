// The client address behind reverse proxies: which peers are believed, which entry of
// X-Forwarded-For names the client, and which lists are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/forwarded.h"

namespace {

using platform::http::TrustedProxies;

TrustedProxies parsed(std::string_view list) {
  auto p = TrustedProxies::Parse(list);
  EXPECT_TRUE(p) << list << ": " << p.error();
  return p ? *p : TrustedProxies();
}

TEST(TrustedProxiesTest, ListsAndTheirErrors) {
  EXPECT_TRUE(parsed("").Empty());
  EXPECT_TRUE(parsed(" , ").Empty());
  const TrustedProxies p = parsed("127.0.0.1, 10.0.0.0/8 fd00::/8,[::1]");
  for (const char* yes : {"127.0.0.1", "10.1.2.3", "10.255.255.255", "fd12::5", "::1",
                          "::ffff:10.9.9.9"}) {
    EXPECT_TRUE(p.Trusts(yes)) << yes;
  }
  for (const char* no : {"127.0.0.2", "11.0.0.1", "fe80::1", "::2", "", "nonsense", "10.0.0"}) {
    EXPECT_FALSE(p.Trusts(no)) << no;
  }
  // A v4 network is not every v6 address that happens to share its bits.
  EXPECT_FALSE(parsed("0.0.0.0/0").Trusts("::1"));
  EXPECT_TRUE(parsed("0.0.0.0/0").Trusts("203.0.113.9"));
  EXPECT_TRUE(parsed("192.168.1.128/25").Trusts("192.168.1.200"));
  EXPECT_FALSE(parsed("192.168.1.128/25").Trusts("192.168.1.127"));

  for (const char* bad : {"proxy.example", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x",
                          "1.2.3.4, 1.2.3"}) {
    const auto p2 = TrustedProxies::Parse(bad);
    EXPECT_FALSE(p2) << bad;
  }
}

TEST(TrustedProxiesTest, TheClientIsTheRightMostEntryNotItselfTrusted) {
  const TrustedProxies proxies = parsed("127.0.0.1, 10.0.0.0/8");
  struct Case {
    std::string peer;
    std::vector<std::string_view> header;
    std::string client;
  };
  const std::vector<Case> cases = {
      // No proxy trusted: the header is the client's own word and ignored.
      {"198.51.100.7", {"203.0.113.1"}, "198.51.100.7"},
      // From a trusted proxy: what it appended; what the client wrote before it is not believed.
      {"127.0.0.1", {"6.6.6.6, 203.0.113.1"}, "203.0.113.1"},
      // Through two proxies, both trusted, one header line each.
      {"127.0.0.1", {"203.0.113.1", "10.0.0.5"}, "203.0.113.1"},
      {"127.0.0.1", {" 203.0.113.1 ,10.0.0.5 , 10.0.0.6"}, "203.0.113.1"},
      // Every entry trusted: the left-most, the farthest the proxies saw.
      {"127.0.0.1", {"10.0.0.9, 10.0.0.5"}, "10.0.0.9"},
      // A trusted proxy that forwards nothing: the peer itself.
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {""}, "127.0.0.1"},
      // Garbage where the proxy should have written an address: the last address believed.
      {"127.0.0.1", {"203.0.113.1, unknown"}, "127.0.0.1"},
      {"127.0.0.1", {"unknown, 10.0.0.5"}, "10.0.0.5"},
      // IPv6, bracketed or not, in its usual written form.
      {"127.0.0.1", {"[2001:DB8::1]"}, "2001:db8::1"},
      {"127.0.0.1", {"2001:db8:0:0::1"}, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxies.ClientAddress(c.peer, c.header), c.client) << c.peer;
  }
  EXPECT_EQ(TrustedProxies().ClientAddress("127.0.0.1", {"203.0.113.1"}), "127.0.0.1");
}

// The per-address caps count an IPv6 client by its /64, one it could fill with fresh addresses.
TEST(ClientKeyTest, IPv6ClientsCountByTheirSlash64) {
  using platform::http::ClientKey;
  EXPECT_EQ(ClientKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientKey("2001:db8:1:2:ffff:1:2:3"), ClientKey("2001:db8:1:2::9"));
  EXPECT_NE(ClientKey("2001:db8:1:3::1"), ClientKey("2001:db8:1:2::1"));
  EXPECT_EQ(ClientKey("::1"), "::/64");
  EXPECT_EQ(ClientKey("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(ClientKey("::ffff:203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(ClientKey(""), "");
}

}  // namespace
