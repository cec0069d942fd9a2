// A mixed load of reads and tree writes from two servers on one database (or, with
// OV_TEST_MYSQL_PORT_2 set by scripts/galera.sh, each on its own node of a cluster): every
// client thread lists its folder seven times in ten, renames its file twice and moves it between
// its two subfolders once. Prints the requests per second and the answers that were not 200.
//
//   galera_bench SECONDS THREADS
//
// bench/galera_bench.sh runs it on one MariaDB and on a Galera cluster and prints the ratio.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/api_env.h"
#include "support/http_client.h"

namespace {

using namespace orvalis;
using namespace orvalis::testing;

struct Place {
  File folder, left, right, file;
};

std::string moveBody(const std::string& id, const std::string& target) {
  return boost::json::serialize(
      boost::json::object{{"ID", boost::json::array{id.c_str()}}, {"Path", target}});
}

std::string renameBody(const std::string& id, const std::string& name) {
  return boost::json::serialize(boost::json::object{{"Id", id}, {"Name", name}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: galera_bench SECONDS THREADS\n");
    return 2;
  }
  const int seconds = std::atoi(argv[1]);
  const int threads = std::atoi(argv[2]);
  auto one = ApiEnv::Start();
  if (!one) return 1;
  auto two = ApiEnv::Start({.sameServicesAs = one.get()});
  if (!two) return 1;
  const User ann = one->AddUser("Ann");
  const HeaderList auth = one->SignIn(ann);
  std::vector<Place> places;
  for (int i = 0; i < threads; ++i) {
    Place p;
    p.folder = one->AddItem(ann, one->root, "t" + std::to_string(i), true);
    p.left = one->AddItem(ann, p.folder, "left", true);
    p.right = one->AddItem(ann, p.folder, "right", true);
    for (int k = 0; k < 20; ++k) one->AddItem(ann, p.folder, "f" + std::to_string(k) + ".txt", false, "x");
    p.file = one->AddItem(ann, p.left, "moving.txt", false, "moving");
    places.push_back(std::move(p));
  }

  std::atomic<long> done = 0, failed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < threads; ++i) {
    clients.emplace_back([&, i] {
      const Place& p = places[i];
      HttpClient client((i % 2 == 0 ? *one : *two).Port());
      bool inLeft = true;
      for (long n = 0; std::chrono::steady_clock::now() < until; ++n) {
        HttpResponse r;
        const long step = n % 10;
        if (step < 7) {
          r = client.Get("/api/files/load-files/" + p.folder.ID, auth);
        } else if (step < 9) {
          r = client.Post("/api/files/rename",
                          renameBody(p.file.ID, "moving-" + std::to_string(n) + ".txt"), auth);
        } else {
          r = client.Post("/api/files/move",
                          moveBody(p.file.ID, (inLeft ? p.right : p.left).ID), auth);
          if (r.status == 200) inLeft = !inLeft;
        }
        ++done;
        if (r.status != 200) ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  std::printf("%.1f %ld\n", static_cast<double>(done) / seconds, failed.load());
  return 0;
}
