// Fan-out of one user's pushes to many notification sockets over two server processes on one
// Redis, against the same sockets all held by one: every round one push is made through the
// first server and timed until every socket has it. With two, half the sockets are on the
// second server, which hears the push through Redis. Prints the time per round of each and
// the ratio (two processes / one).
//
//   peers_bench [sockets] [rounds]      (default 200 sockets, 50 rounds)
//
// Uses the services named by the OV_TEST_* variables (bench/peers_bench.sh sees to them).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/hub.h"
#include "app/peers.h"
#include "support/api_env.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using orvalis::testing::ApiEnv;
using orvalis::testing::HeaderList;
using orvalis::testing::WsClient;
using orvalis::testing::WsEvent;

int fail(const std::string& what) {
  std::fprintf(stderr, "peers_bench: %s\n", what.c_str());
  return 1;
}

std::unique_ptr<WsClient> tab(const ApiEnv& on, const HeaderList& auth) {
  HeaderList h = auth;
  h.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(on.Port()));
  auto c = WsClient::Connect(on.Port(), "/api/notifications/ws/notifications", h);
  return c ? std::move(*c) : nullptr;
}

// Milliseconds per round with the sockets spread over `servers`; a negative value on failure.
double measure(const std::vector<ApiEnv*>& servers, const orvalis::User& user,
               const HeaderList& auth, std::size_t sockets, int rounds) {
  std::vector<std::unique_ptr<WsClient>> tabs;
  std::size_t expected = 0;
  for (std::size_t i = 0; i < sockets; ++i) {
    auto t = tab(*servers[i % servers.size()], auth);
    if (!t) return -1;
    tabs.push_back(std::move(t));
  }
  for (ApiEnv* s : servers) expected += s->app.Server.NotificationHub->ClientCount();
  if (expected < sockets) {
    const bool all = orvalis::testing::WaitUntil([&] {
      std::size_t n = 0;
      for (ApiEnv* s : servers) n += s->app.Server.NotificationHub->ClientCount();
      return n >= sockets;
    });
    if (!all) return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    orvalis::PushToUser(servers.front()->app, user.ID, "round " + std::to_string(r));
    for (auto& t : tabs) {
      if (t->Next(10s).kind != WsEvent::Kind::Message) return -1;
    }
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (auto& t : tabs) t->Close();
  return ms / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t sockets = argc > 1 ? std::stoul(argv[1]) : 200;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 50;

  auto one = ApiEnv::Start();
  if (!one) return fail("the first server did not start");
  auto two = ApiEnv::Start({.sameServicesAs = one.get()});
  if (!two) return fail("the second server did not start");
  for (ApiEnv* e : {one.get(), two.get()}) {
    // One user holds every socket here: lift the per-user cap.
    e->app.Server.WebSocketSlots = std::make_shared<platform::http::SlotCounter>(sockets * 2);
    if (!e->app.Peers || !e->app.Peers->WaitSubscribed(5s)) return fail("no subscription");
  }
  const orvalis::User user = one->AddUser("Bench", "Pushes");
  const HeaderList auth = one->SignIn(user);

  const double single = measure({one.get()}, user, auth, sockets, rounds);
  if (single < 0) return fail("one server: a socket missed a push");
  orvalis::testing::WaitUntil([&] { return one->app.Server.NotificationHub->ClientCount() == 0; });
  const double pair = measure({one.get(), two.get()}, user, auth, sockets, rounds);
  if (pair < 0) return fail("two servers: a socket missed a push");

  std::printf("sockets %zu, rounds %d\n", sockets, rounds);
  std::printf("one process:   %.3f ms per round\n", single);
  std::printf("two processes: %.3f ms per round\n", pair);
  std::printf("ratio (two / one): %.2f\n", single > 0 ? pair / single : 0.0);
  return 0;
}
