// The peer check of an outgoing request sees the address each connection is really made to, and
// a refusal stops the exchange before anything is sent.
#include "platform/s3/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/silent_peer.h"

namespace {

using platform::s3::HttpRequest;
using platform::s3::Transport;

std::string describe(const sockaddr& peer) {
  if (peer.sa_family != AF_INET) return "other";
  const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

TEST(TransportPeerTest, RefusedPeerFailsTheExchangeAndAdmittedPeerIsReached) {
  orvalis::testing::SilentPeer peer;
  ASSERT_NE(peer.Port(), 0);
  const std::string where = "127.0.0.1:" + std::to_string(peer.Port());
  Transport transport;

  for (const bool admit : {false, true}) {
    SCOPED_TRACE(admit ? "admitted" : "refused");
    std::vector<std::string> asked;
    HttpRequest req;
    req.url = "http://" + where + "/";
    req.connectTimeoutSeconds = 2;
    req.timeoutSeconds = 1;  // the peer never answers: an admitted exchange ends by this limit
    req.admitPeer = [&](const sockaddr& p) {
      asked.push_back(describe(p));
      return admit;
    };
    auto opened = transport.Open(req);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(asked, std::vector<std::string>{where});
    const bool timedOut = opened.error().text.find("imeout") != std::string::npos ||
                          opened.error().text.find("imed out") != std::string::npos;
    EXPECT_EQ(timedOut, admit) << opened.error().text;
  }
}

}  // namespace
