/*
 * Binds a TCP socket to loopback port 0 so the kernel picks a port, listens with a backlog of 16
 * and reads the chosen port back.
 */
#include "support/silent_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvalis::testing {

SilentPeer::SilentPeer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // If any step fails, port_ stays 0; the descriptor is still closed by the destructor.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

SilentPeer::~SilentPeer() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvalis::testing
