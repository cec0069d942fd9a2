// A loopback listener that never accepts: the kernel completes connections into its backlog and
// nothing is ever written to them, which is what a frozen server looks like to its clients.
#pragma once

namespace orvalis::testing {

class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // 0 when no listener could be made.
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace orvalis::testing
