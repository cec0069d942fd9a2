// What the websocket benchmarks share: the clock both processes read, the server's resident
// memory, the pipes between the server (parent) and its clients (a forked child), and the
// descriptor limit raised for thousands of connections.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// CLOCK_MONOTONIC is shared by the processes of one machine.
inline std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

inline bool writeAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool readAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The client process: the parent writes to `control` (closing it stops the child) and reads
// what the child reports on `report`.
struct Child {
  pid_t pid = -1;
  int control = -1;
  int report = -1;
};

// Runs `run(control, report)` in a forked child, which exits with its result.
template <class Run>
Child forkClients(Run run) {
  int control[2], report[2];
  if (::pipe(control) != 0 || ::pipe(report) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(control[1]);
    ::close(report[0]);
    std::_Exit(run(control[0], report[1]));
  }
  ::close(control[0]);
  ::close(report[1]);
  return Child{pid, control[1], report[0]};
}

inline void finish(Child& c) {
  ::close(c.control);
  ::close(c.report);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
}

// The child reports "R" once every connection is open, "F" when some failed.
inline bool waitReady(Child& c) {
  char status = 0;
  return readAll(c.report, &status, 1) && status == 'R';
}

// Each side holds one descriptor per connection (plus a few): raise the soft limit as far as
// the hard one; how many connections fit.
inline std::size_t fitDescriptors(std::size_t wanted) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const auto room = static_cast<std::size_t>(lim.rlim_cur > 200 ? lim.rlim_cur - 200 : 0);
  return std::min(wanted, room);
}

}  // namespace bench
