// The save callback of a large edited document: the whole server (an App over a fresh database
// on the benchmark's MariaDB and Redis, the OV_TEST_* variables of scripts/services.sh, a local
// node) beside the stand-in document server, which generates the document while it sends it.
//
//   office_save_bench [size-MiB] [runs]
//
// Prints "ready <stand-in port> <document path>", waits for a line on standard input (the
// script fetches the same bytes with curl meanwhile), then runs the save `runs` times, each for
// a fresh document key, and prints "save <best seconds> <peak MiB> <idle MiB>": the resident
// memory of the process before the first save and at its highest afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "app/office.h"
#include "store/file_store.h"
#include "support/api_env.h"
#include "support/doc_server.h"

namespace {

using namespace orvalis;

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

// Lets the peak of the process start from now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int fail(const std::string& what) {
  std::fprintf(stderr, "office_save_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 100;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::string secret = "bench-secret";

  auto env = orvalis::testing::ApiEnv::Start();
  if (!env) return fail("the server did not start");
  auto docs = orvalis::testing::DocServer::Start(secret);
  if (!docs) return fail("the stand-in did not start");
  {
    auto& office = env->app.ConfigStore.Config->OfficeSettings;
    office.Secret = secret;
    office.Callbacks = "http://127.0.0.1:" + std::to_string(env->Port());
    office.Host = docs->Url("");
  }
  docs->SetGenerated("big", mib << 20);
  const User user = env->AddUser("Bench", "Saver");
  File file = env->AddItem(user, env->root, "big.docx", false, "draft");

  std::printf("ready %u /edited/big\n", static_cast<unsigned>(docs->Port()));
  std::fflush(stdout);
  std::string go;
  std::getline(std::cin, go);

  const double idle = statusMib("VmRSS");
  resetPeak();
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto config = GetConfig(env->app, user, file.ID);
    if (!config) return fail("no configuration: " + config.error().Message);
    const auto start = std::chrono::steady_clock::now();
    auto res = docs->Callback(env->Port(), config->Document.Key, 2, docs->Url("/edited/big"));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (res.status != 200) return fail("the save answered " + std::to_string(res.status));
    best = std::min(best, seconds);
  }
  auto stored = env->app.Store.File->Find(file.ID);
  if (!stored || !*stored || (*stored)->Size != static_cast<std::int64_t>(mib << 20)) {
    return fail("the saved size is wrong");
  }
  std::printf("save %.4f %.1f %.1f\n", best, statusMib("VmHWM"), idle);
  std::fflush(stdout);
  return 0;
}
