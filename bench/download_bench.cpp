// The whole server for the download benchmarks: an App over a fresh migrated database on the
// benchmark's MariaDB and Redis (the OV_TEST_* variables of scripts/services.sh), a local
// storage node, one signed-in user, and every route served on 127.0.0.1. It imports a file as
// one item and a directory tree as one folder of the user's drive; their bytes are hard-linked
// into the node under the new IDs, so the baseline reads the very same pages.
//
//   download_bench <migrations-dir> <node-dir> <file or -> <tree-dir or ->
//
// Prints "ready <port> <OVAUTH value> <file ID> <folder ID>" and serves until SIGINT or SIGTERM;
// then it drops its database and session. With OV_BENCH_LINK=1 it first prints "link <token>",
// an open public link of the file with the download right. download_bench.sh and zip_bench.sh drive it.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/api.h"
#include "app/app.h"
#include "app/files.h"
#include "app/links.h"
#include "platform/crypto/bcrypt.h"
#include "platform/memory/allocator.h"
#include "platform/migrate/migrate.h"
#include "platform/mysql/pool.h"
#include "shared/filestore/file_backend.h"
#include "store/auth_store.h"
#include "store/file_store.h"
#include "store/user_store.h"
#include "support/services.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalis;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "download_bench: %s\n", what.c_str());
  return 1;
}

// A file record for bytes at `source`, linked into the node under the record's ID.
std::expected<File, std::string> importFile(App& app, const User& user, const File& parent,
                                            const fs::path& source, const fs::path& nodeDir) {
  File f;
  f.ID = utils::NewID();
  f.Owner = user.ID;
  f.Parent = parent.ID;
  f.Storage = parent.Storage;
  f.Path = CreateFilePath(parent, user);
  f.Name = source.filename().string();
  f.DisplayName = f.Name;
  f.Type = "application/octet-stream";
  f.Size = static_cast<std::int64_t>(fs::file_size(source));
  std::error_code ec;
  fs::create_hard_link(source, nodeDir / f.ID, ec);
  if (ec) return std::unexpected("link " + source.string() + ": " + ec.message());
  if (auto added = app.Store.File->AddFile(f); !added) {
    return std::unexpected(added.error().detail);
  }
  return f;
}

std::expected<File, std::string> importFolder(App& app, const User& user, const File& parent,
                                              const fs::path& dir, const fs::path& nodeDir) {
  File folder;
  folder.Owner = user.ID;
  folder.Parent = parent.ID;
  folder.Storage = parent.Storage;
  folder.Path = CreateFilePath(parent, user);
  folder.Name = dir.filename().string();
  folder.DisplayName = folder.Name;
  folder.Type = std::string(kFolderType);
  folder.IsFolder = true;
  auto id = app.Store.File->AddFolder(user.ID, parent.ID, folder.Storage, folder.Path, 0,
                                      folder.Name, folder.Name, false);
  if (!id) return std::unexpected(id.error().detail);
  folder.ID = *id;
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto child = entry.is_directory() ? importFolder(app, user, folder, entry.path(), nodeDir)
                                      : importFile(app, user, folder, entry.path(), nodeDir);
    if (!child) return child;
  }
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  platform::memory::RestartWithoutThreadCaches(argv);  // as the server runs
  if (argc != 5) return fail("usage: download_bench <migrations> <node-dir> <file|-> <tree|->");
  const fs::path migrations = argv[1];
  const fs::path nodeDir = argv[2];
  const std::string filePath = argv[3];
  const std::string treePath = argv[4];
  if (env("OV_TEST_MYSQL_HOST").empty() || env("OV_TEST_REDIS_ADDR").empty()) {
    return fail("OV_TEST_MYSQL_* and OV_TEST_REDIS_ADDR must name the services");
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string dbName = "ovbench_" + std::to_string(::getpid());
  auto admin = platform::mysql::Pool::Open(orvalis::testing::MysqlDataSource(""));
  if (!admin) return fail(admin.error());
  if (auto made = (*admin)->Exec("CREATE DATABASE `" + dbName + "` CHARACTER SET utf8mb4"); !made) {
    return fail(made.error().detail);
  }
  struct DropDatabase {
    platform::mysql::PoolPtr pool;
    std::string name;
    ~DropDatabase() { (void)pool->Exec("DROP DATABASE IF EXISTS `" + name + "`"); }
  } dropLater{*admin, dbName};
  {
    auto multi = platform::mysql::Pool::Open(orvalis::testing::MysqlDataSource(dbName, "multiStatements=true"));
    if (!multi) return fail(multi.error());
    platform::migrate::Runner runner(*multi);
    if (auto up = runner.Up(migrations); !up) return fail(up.error());
  }

  App app;
  ServerConfig& cfg = *app.ConfigStore.Config;
  cfg.SetDefaults();
  cfg.SqlSettings.DriverName = "mysql";
  cfg.SqlSettings.DataSource = orvalis::testing::MysqlDataSource(dbName);
  cfg.RedisSettings.Address = env("OV_TEST_REDIS_ADDR");
  auto store = NewNewStore(cfg);
  if (!store) return fail(store.error());
  app.Store = std::move(*store);

  fs::create_directories(nodeDir);
  const std::string nodeID = "bench-local";
  auto local = NewFileBackend({"local", nodeDir.string(), "", "", "", "", false});
  if (!local) return fail(local.error());
  app.FileStorageObjects[nodeID] = std::move(*local);
  File root;
  root.ID = utils::NewID();
  root.Storage = nodeID;
  root.Path = nodeDir.string();
  root.Name = "files";
  root.DisplayName = "files";
  root.Type = std::string(kDriveType);
  if (auto added = app.Store.File->AddFile(root); !added) return fail(added.error().detail);

  NewUser n;
  n.Username = "bench" + std::to_string(::getpid());
  n.Email = n.Username + "@example.org";
  n.Role = "system_user";
  n.Password = "$2b$04$unused";
  n.Name = "Bench";
  n.LastName = "User";
  n.ClockDisplay = "24h";
  n.Quota = "Unlimited";
  auto user = app.Store.User->InsertUser(n);
  if (!user) return fail(user.error().detail);

  SessionDetails s;
  s.AccessToken = utils::NewUUID();
  s.UserID = user->ID;
  s.Authorized = true;
  s.CSRF = utils::NewToken().value_or("");
  s.Created = utils::Now();
  s.LastActivity = s.Created;
  s.Expires = s.Created + 86400;
  if (auto set = app.Store.Auth->Set(s.AccessToken, 1, s.ToJson()); !set) {
    return fail(set.error().detail);
  }

  std::string fileID = "-";
  std::string folderID = "-";
  if (filePath != "-") {
    auto f = importFile(app, *user, root, filePath, nodeDir);
    if (!f) return fail(f.error());
    fileID = f->ID;
  }
  if (treePath != "-") {
    auto folder = importFolder(app, *user, root, treePath, nodeDir);
    if (!folder) return fail(folder.error());
    folderID = folder->ID;
  }

  if (env("OV_BENCH_LINK") == "1" && fileID != "-") {
    platform::crypto::SetBcryptCostForTests(4);  // the link's hash is not what is measured
    Request req;
    req.Item = fileID;
    req.AllowDownload = true;
    auto link = LinkShare(app, *user, req);
    if (!link) return fail(link.error().Message);
    std::printf("link %s\n", link->ID.c_str());
  }

  const fs::path web = nodeDir.parent_path() / "bench-dist";
  fs::create_directories(web);
  app.Server = NewServer();
  app.Server.FrontendDir = web.string();
  // A small cap, so that a bench can reach it with connections it holds open.
  if (const std::string cap = env("OV_BENCH_MAX_CONNECTIONS"); !cap.empty()) {
    app.Server.Options.maxConnections = std::stoul(cap);
  }
  InitAPI(app);
  auto server = app.Server.Launch("127.0.0.1:0");
  if (!server) return fail(server.error());
  std::printf("ready %u %s %s %s\n", static_cast<unsigned>((*server)->Port()),
              s.AccessToken.c_str(), fileID.c_str(), folderID.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server->reset();
  (void)app.Store.Auth->Delete(s.AccessToken);
  return 0;
}
