// Fan-out of one user's notifications to many notification sockets held by two `orvalis start`
// processes on one Redis, against the same sockets all held by the first. Each push is one
// request to the first process that makes a notification for the sockets' user (another user
// renames a folder shared with them); it is timed
// from the request until every socket has it. With two processes, every other socket is on
// the second, which hears of the push through Redis: the time from the first socket of the
// first process having it to the first of the second is the hop (publish, subscriber, the
// second hub), and the time between their last sockets what it leaves of it once both
// fan-outs ran side by side.
//
//   peers_bench SOCKETS ROUNDS PUSHES PORT1 PORT2
//
// A round is one run on one process and one on two, in that order, each with fresh sockets;
// a run's figure is the median of its pushes, and the figures printed are the least, median
// and greatest over the rounds. bench/peers_bench.sh starts the servers and hands over, in the
// environment (never on a command line), the cookie of the sockets' user
// (PEERS_BENCH_TAB_COOKIE), the cookie and CSRF token of the user who renames
// (PEERS_BENCH_PUSH_COOKIE, PEERS_BENCH_PUSH_CSRF), the folder's ID (PEERS_BENCH_FOLDER) and
// the first server's process ID (PEERS_BENCH_PID1), whose resident memory the first run reads.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "ws_bench_common.h"

namespace {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using namespace bench;

constexpr std::size_t kClientThreads = 4;
constexpr std::size_t kConnectsInFlight = 128;
constexpr const char* kTarget = "/api/notifications/ws/notifications";

struct Setup {
  std::size_t sockets = 0;
  std::size_t pushes = 0;
  std::vector<std::uint16_t> ports;  // the first takes the pushes
  std::string tabCookie, pushCookie, pushCsrf, folder;
  std::string pid1;
};

// Resident memory of a process, KiB; 0 when it cannot be read.
long rssKiBOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct RunFigures {
  double ms = 0;      // median, push to every socket
  double hopMs = 0;   // median, first socket of the first process to the first of the second
  double lastMs = 0;  // median, last socket of the first process to the last of the second
  double kibPerSocket = 0;  // growth of the first server's resident memory, per socket it holds
};

std::string fromEnvironment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "peers_bench: %s is not set (run bench/peers_bench.sh)\n", name);
    std::exit(1);
  }
  return v;
}

// The sockets' child process: socket i on server i % servers.
int runClients(const Setup& s, std::size_t servers, int control, int report) {
  Arrivals arrivals(s.sockets, report, s.pushes, servers);
  auto headers = std::make_shared<const FrameClient::Headers>(
      FrameClient::Headers{{"Cookie", s.tabCookie}});
  std::vector<tcp::endpoint> at;
  for (std::size_t i = 0; i < servers; ++i) {
    at.emplace_back(net::ip::make_address("127.0.0.1"), s.ports[i]);
  }
  ClientConnections<FrameClient> clients(
      kClientThreads, s.sockets, kConnectsInFlight, report,
      [&](std::size_t i, net::io_context& ctx) {
        return std::make_shared<FrameClient>(ctx, i, arrivals);
      },
      [&](FrameClient& c, std::size_t i, FrameClient::Done done) {
        c.start(at[i % servers], kTarget, headers, std::move(done));
      });
  char ch;
  while (::read(control, &ch, 1) > 0) {
  }
  return 0;
}

RunFigures run(const Setup& s, std::size_t servers) {
  const long before = rssKiBOf(s.pid1);
  Child c = forkClients([&](int control, int report) { return runClients(s, servers, control, report); });
  if (!waitReady(c)) {
    std::fprintf(stderr, "peers_bench: the sockets could not all be opened\n");
    std::exit(1);
  }
  // The handshake's answer is written before the hub has filed the socket: let it settle.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double held = static_cast<double>(s.sockets / servers + s.sockets % servers);
  const double kib = static_cast<double>(rssKiBOf(s.pid1) - before) / held;
  orvalis::testing::HttpClient http(s.ports.front());
  const orvalis::testing::HeaderList headers{{"Cookie", s.pushCookie},
                                             {"X-CSRF-TOKEN", s.pushCsrf},
                                             {"Content-Type", "application/json"}};
  std::vector<double> ms, hop, behind;
  for (std::size_t i = 0; i < s.pushes; ++i) {
    static std::size_t renames = 0;
    const std::string body =
        R"({"Id":")" + s.folder + R"(","Name":"pushes-)" + std::to_string(++renames) + R"("})";
    const std::int64_t t0 = monotonicNs();
    const auto answer = http.Post("/api/files/rename", body, headers);
    if (answer.status != 200) {
      std::fprintf(stderr, "peers_bench: the push request was answered %d\n", answer.status);
      std::exit(1);
    }
    const auto done = awaitRound(c.report, servers);
    if (!done) {
      std::fprintf(stderr, "peers_bench: a push did not reach every socket\n");
      std::exit(1);
    }
    std::int64_t last = 0;
    for (const std::int64_t t : done->last) last = std::max(last, t);
    ms.push_back(static_cast<double>(last - t0) / 1e6);
    if (servers > 1) {
      hop.push_back(static_cast<double>(done->first[1] - done->first[0]) / 1e6);
      behind.push_back(static_cast<double>(done->last[1] - done->last[0]) / 1e6);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  finish(c);
  // The servers unregister the closed sockets before the next run opens as many again.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return {spreadOf(ms).median, spreadOf(hop).median, spreadOf(behind).median, kib};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: peers_bench SOCKETS ROUNDS PUSHES PORT1 PORT2\n");
    return 2;
  }
  Setup s;
  s.sockets = std::stoul(argv[1]);
  const int rounds = std::stoi(argv[2]);
  s.pushes = std::stoul(argv[3]);
  s.ports = {static_cast<std::uint16_t>(std::stoul(argv[4])),
             static_cast<std::uint16_t>(std::stoul(argv[5]))};
  s.tabCookie = fromEnvironment("PEERS_BENCH_TAB_COOKIE");
  s.pushCookie = fromEnvironment("PEERS_BENCH_PUSH_COOKIE");
  s.pushCsrf = fromEnvironment("PEERS_BENCH_PUSH_CSRF");
  s.folder = fromEnvironment("PEERS_BENCH_FOLDER");
  s.pid1 = fromEnvironment("PEERS_BENCH_PID1");
  const std::size_t fitted = fitDescriptors(s.sockets);
  if (fitted < s.sockets) {
    std::printf("descriptor limit: %zu sockets instead of %zu\n", fitted, s.sockets);
    s.sockets = fitted;
  }

  std::vector<double> one, two, hop, behind;
  double firstKib = 0;  // the first run only: later ones reuse the heap the earlier ones left
  for (int r = 0; r < rounds; ++r) {
    const RunFigures single = run(s, 1);
    if (r == 0) firstKib = single.kibPerSocket;
    one.push_back(single.ms);
    const RunFigures pair = run(s, 2);
    two.push_back(pair.ms);
    hop.push_back(pair.hopMs);
    behind.push_back(pair.lastMs);
  }
  const Spread a = spreadOf(one), b = spreadOf(two), h = spreadOf(hop), l = spreadOf(behind);
  std::printf("%zu sockets of one user, %d rounds of %zu pushes (a rename notification)\n",
              s.sockets, rounds, s.pushes);
  std::printf("min / median / max over the rounds, ms from the request to the last socket\n");
  std::printf("%-44s %s\n", "one process (baseline)", formatSpread(a, 1).c_str());
  std::printf("%-44s %s\n", "two processes, half the sockets on each", formatSpread(b, 1).c_str());
  std::printf("%-44s %s\n", "hop through Redis (first socket of each)", formatSpread(h, 1).c_str());
  std::printf("%-44s %s\n", "last socket of the second after the first's", formatSpread(l, 1).c_str());
  std::printf("ratio two / one (medians): %.2f; two minus one (medians): %+.1f ms\n",
              a.median > 0 ? b.median / a.median : 0.0, b.median - a.median);
  std::printf("first server's resident memory, first run: %.2f KiB per socket\n", firstKib);
  return 0;
}
