#include "support/temp_dir.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace orvalis::testing {

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedChdir::ScopedChdir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {

// The kernel's ephemeral range, from which outgoing connections take their local ports.
std::pair<int, int> ephemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  int high = 60999;
  if (!(in >> low >> high) || low > high) {
    return {32768, 60999};
  }
  return {low, high};
}

// Whether nothing holds the port on any address of the family (a family the machine lacks
// holds nothing).
bool unheld(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return errno == EAFNOSUPPORT;
  }
  int bound = -1;
  if (family == AF_INET6) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return bound == 0;
}

}  // namespace

// Below the ephemeral range (and below the 20000 up where scripts/services.sh picks), so an
// outgoing connection of the server itself, or of anything else on the machine, cannot take
// the port between the test's pick and the server's bind.
int FreePort() {
  static std::mutex mutex;
  static std::set<int> given;  // never twice to one process's tests
  static std::mt19937 random{std::random_device{}()};
  const auto [low, high] = ephemeralRange();
  int first = 10000;
  int last = std::min(low, 20000) - 1;
  if (last - first < 1000) {
    first = high + 1;
    last = 65535;
  }
  if (last - first < 1000) {
    first = 1024;
    last = low - 1;
  }
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> pick(first, last);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = pick(random);
    if (given.contains(port) || !unheld(AF_INET, port) || !unheld(AF_INET6, port)) {
      continue;
    }
    given.insert(port);
    return port;
  }
  throw std::runtime_error("no free port outside the ephemeral range");
}

}  // namespace orvalis::testing
