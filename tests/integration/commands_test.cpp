// The command line end to end: the built executable run in a scratch working directory against
// the test MariaDB and Redis.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/mysql/pool.h"
#include "support/api_env.h"
#include "support/process.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace fs = std::filesystem;
using namespace orvalis::testing;

namespace {

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path wd = dir_.path();
    fs::create_directories(wd / "config");
    fs::create_directories(wd / "frontend" / "dist");
    fs::create_directories(wd / "fonts");
    std::ofstream(wd / "frontend" / "dist" / "index.html") << "<html>orvalis</html>";
    fs::create_directory_symlink(fs::path(ORVALIS_SOURCE_DIR) / "migrations", wd / "migrations");
    fs::create_symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", wd / "fonts" / "DejaVuSans.ttf");
    writeConfig("mysql");
  }

  void writeConfig(const std::string& driver) {
    std::ofstream(dir_.path() / "config" / "config.json", std::ios::trunc)
        << R"({"SqlSettings":{"DataSource":")" << db_.DataSource() << R"(","DriverName":")" << driver
        << R"("},"RedisSettings":{"Address":")" << RedisAddress() << R"("}})";
  }

  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), OrvalisBinary());
    return RunProcess(args, dir_.str(), std::chrono::seconds(120));
  }

  // The bytes of a stored brand image or photo, "" when there is none.
  std::string storedImage(const std::string& name) {
    auto row = db_.Pool()->QueryOne("SELECT bytes FROM stored_images WHERE name = ?", {name});
    return row ? row->Text(0) : "";
  }

  // The stored system settings.
  boost::json::value storedSettings() {
    auto row = db_.Pool()->QueryOne("SELECT settings FROM system_settings");
    return row ? boost::json::parse(row->Text(0)) : boost::json::value();
  }

  std::int64_t count(const std::string& sql, const platform::mysql::Params& params = {}) {
    auto row = db_.Pool()->QueryOne(sql, params);
    return row ? row->Int64(0) : -1;
  }

  TempDir dir_{"ovcmd"};
  TestDatabase db_;
};

TEST_F(CommandsTest, VersionPrintsTheBuildNumberAndCommit) {
  auto r = run({"version"});
  EXPECT_EQ(r.status, 0);
  const std::string head = "0.2.4 (commit ";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  ASSERT_TRUE(r.out.ends_with(")\n")) << r.out;
  EXPECT_GT(r.out.size(), head.size() + 2) << r.out;  // a commit, or "unknown" without git
}

TEST_F(CommandsTest, ParserErrorsExitOne) {
  EXPECT_EQ(run({"no-such-command"}).status, 1);
  EXPECT_EQ(run({"version", "--bogus"}).status, 1);
  // A required flag left out stops before any connection or hashing.
  auto r = run({"user", "create", "--username", "u", "--email", "e@x.org", "--password", "p",
                "--firstname", "F", "--lastname", "L"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("role"), std::string::npos) << r.err;
}

TEST_F(CommandsTest, ConfigMakesItsDirectory) {
  // The first run in an empty directory makes config/ itself, private.
  fs::remove_all(dir_.path() / "config");
  auto r = run({"config"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::status(dir_.path() / "config").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ReadFile(dir_.path() / "config" / "storage.json"), "");
  EXPECT_NE(ReadFile(dir_.path() / "config" / "config.json").find("\"Port\": \"3000\""), std::string::npos);

  // A directory in the way cannot be made: a clear failure.
  fs::remove_all(dir_.path() / "config");
  std::ofstream(dir_.path() / "config") << "a file";
  auto blocked = run({"config"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.err.find("config"), std::string::npos) << blocked.err;
  fs::remove(dir_.path() / "config");

  fs::create_directories(dir_.path() / "config");
  EXPECT_EQ(run({"config"}).status, 0);
  EXPECT_EQ(ReadFile(dir_.path() / "config" / "storage.json"), "");
  EXPECT_NE(ReadFile(dir_.path() / "config" / "config.json").find("\"Port\": \"3000\""), std::string::npos);
}

TEST_F(CommandsTest, MigrateUpReportsOnlyARealChange) {
  auto first = run({"migrate", "up"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("database version updated"), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("\x1b["), std::string::npos) << "colour codes into a pipe";
  auto second = run({"migrate", "up"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find("database version updated"), std::string::npos) << second.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE dirty = 0"), 1);

  fs::remove(dir_.path() / "migrations");
  EXPECT_EQ(run({"migrate", "up"}).status, 1);
}

TEST_F(CommandsTest, UserCreateStoresALowerCaseAccountWithAPicture) {
  ASSERT_EQ(run({"install"}).status, 0);
  // An empty value is reported and ends with status 0, writing nothing.
  auto empty = run({"user", "create", "--username", "ann", "--email", "Ann@Example.ORG", "--password",
                    "Secret1!", "--firstname", "Ann", "--lastname", "Lee", "--role", ""});
  EXPECT_EQ(empty.status, 0);
  EXPECT_NE(empty.err.find("Role required"), std::string::npos) << empty.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);

  // The username names the account's storage folder: one plain name only.
  for (const char* name : {"..", "a/b", "a\\b", "."}) {
    auto bad = run({"user", "create", "--username", name, "--email", "bad@example.org",
                    "--password", "Secret1!", "--firstname", "B", "--lastname", "D", "--role",
                    "admin"});
    EXPECT_EQ(bad.status, 1) << name;
    EXPECT_NE(bad.err.find("Username must be a single plain name"), std::string::npos) << bad.err;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);

  auto made = run({"user", "create", "--username", "ann", "--email", "Ann@Example.ORG", "--password",
                   "Secret1!", "--firstname", "Ann", "--lastname", "Lee", "--role", "system_admin"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE BINARY email = ? AND role = ? AND quota = ?",
                  {"ann@example.org", "system_admin", "Unlimited"}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM preferences WHERE category = ? AND name = ? AND value = ?",
                  {"display_settings", "clock_display", "24h"}),
            1);
  auto photo = db_.Pool()->QueryOne("SELECT photo FROM users");
  ASSERT_TRUE(photo);
  const std::string name = photo->Text(0);
  ASSERT_EQ(name.rfind("Photo-", 0), 0u) << name;
  EXPECT_EQ(storedImage(name).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// An account the server could not use is refused with status 1 and nothing is written: a role
// it does not know, or a password the configured policy refuses.
TEST_F(CommandsTest, UserCreateRefusesUnknownRolesAndWeakPasswords) {
  ASSERT_EQ(run({"install"}).status, 0);
  struct Case {
    const char* role;
    const char* password;
    const char* says;
  };
  const Case cases[] = {
      {"superuser", "Secret1!", "Unknown role \"superuser\""},
      {"system_user superuser", "Secret1!", "Unknown role \"superuser\""},
      {"admin", "Secret1!", "Unknown role \"admin\""},
      {"system_user", "Sec1!", "password is too short"},
      {"system_user", "secretpassword1!", "uppercase and lowercase"},
      {"system_user", "SecretPassword!", "numeric"},
      {"system_user", "SecretPassword1", "special"},
  };
  for (const auto& c : cases) {
    auto r = run({"user", "create", "--username", "bo", "--email", "bo@example.org", "--password",
                  c.password, "--firstname", "Bo", "--lastname", "Li", "--role", c.role});
    EXPECT_EQ(r.status, 1) << c.role << " " << c.password;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  auto made = run({"user", "create", "--username", "bo", "--email", "bo@example.org", "--password",
                   "Secret1!", "--firstname", "Bo", "--lastname", "Li", "--role", "system_user"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role = ?", {"system_user"}), 1);
}

// Before the first install there is no photo directory: the account still gets its picture.
TEST_F(CommandsTest, UserCreateBeforeInstallStillDrawsThePicture) {
  ASSERT_EQ(run({"migrate", "up"}).status, 0);
  ASSERT_FALSE(fs::exists(dir_.path() / "data"));
  auto made = run({"user", "create", "--username", "cy", "--email", "cy@example.org", "--password",
                   "Secret1!", "--firstname", "Cy", "--lastname", "Wu", "--role", "system_user"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err.find("rror"), std::string::npos) << made.err;
  auto photo = db_.Pool()->QueryOne("SELECT photo FROM users");
  ASSERT_TRUE(photo);
  EXPECT_EQ(storedImage(photo->Text(0)).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// A tree holding scripts/start.sh and a stand-in server (it only waits) left running the way
// the script leaves the real one, with its pid file: the stand-in's pid, or "" when it did not start.
std::string LeaveStandInRunning(const fs::path& tree) {
  fs::create_directories(tree / "scripts");
  fs::create_directories(tree / "build-release");
  fs::create_directories(tree / ".local");
  fs::copy_file(fs::path(ORVALIS_SOURCE_DIR) / "scripts" / "start.sh", tree / "scripts" / "start.sh");
  std::ofstream(tree / "build-release" / "orvalis") << "while :; do sleep 0.1; done\n";
  const std::string launch = "cd '" + tree.string() +
                             "' && { bash build-release/orvalis start </dev/null >/dev/null 2>&1 & "
                             "echo $! >.local/orvalis.pid; }";
  if (std::system(launch.c_str()) != 0) return "";
  std::string pid = ReadFile(tree / ".local" / "orvalis.pid");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  return pid;
}

// scripts/start.sh stop ends the server that the script left running in its tree (a stand-in
// here that only waits), not only the databases.
TEST_F(CommandsTest, StartScriptStopEndsItsServer) {
  const fs::path tree = dir_.path() / "tree";
  const std::string pid = LeaveStandInRunning(tree);
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(fs::exists("/proc/" + pid));

  auto stopped = RunProcess({"/bin/bash", (tree / "scripts" / "start.sh").string(), "stop"},
                            tree.string(), std::chrono::seconds(60));
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("the server stopped"), std::string::npos) << stopped.out;
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    std::string stat = ReadFile("/proc/" + pid + "/stat");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) ::usleep(100'000);
  }
  EXPECT_TRUE(gone);
  if (!gone) ::kill(std::stoi(pid), SIGKILL);  // the stand-in never outlives the test
  EXPECT_FALSE(fs::exists(tree / ".local" / "orvalis.pid"));
}

// A second scripts/start.sh finds the server the first one left running by its pid file and
// says so, before building or starting anything.
TEST_F(CommandsTest, StartScriptFindsTheRunningServer) {
  const fs::path tree = dir_.path() / "tree";
  const std::string pid = LeaveStandInRunning(tree);
  ASSERT_FALSE(pid.empty());

  auto again = RunProcess({"/bin/bash", (tree / "scripts" / "start.sh").string()}, tree.string(),
                          std::chrono::seconds(60));
  ::kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already running (pid " + pid), std::string::npos) << again.err;
  EXPECT_EQ(ReadFile(tree / ".local" / "orvalis.pid"), pid + "\n");
}

TEST_F(CommandsTest, InstallMakesTheDataDirectories) {
  auto r = run({"install"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "photos"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "brand"));
  // Every directory it had to make is private, the parents too.
  for (const char* made : {"data", "data/photos", "data/brand"}) {
    EXPECT_EQ(fs::status(dir_.path() / made).permissions() & fs::perms::all,
              fs::perms::owner_all)
        << made;
  }
}

TEST_F(CommandsTest, GroupsWithoutASubcommandPrintTheirHelp) {
  const std::pair<const char*, const char*> groups[] = {
      {"migrate", "up"}, {"settings", "email"}, {"user", "create"}, {"storage", "list"}};
  for (const auto& [group, sub] : groups) {
    auto r = run({group});
    EXPECT_EQ(r.status, 0) << group << ": " << r.err;
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << group << ": " << r.out;
    EXPECT_NE(r.out.find(sub), std::string::npos) << group << ": " << r.out;
  }
  auto top = run({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("start"), std::string::npos) << top.out;
  EXPECT_EQ(top.out.find("toggle"), std::string::npos) << top.out;  // a flag that did nothing
}

TEST_F(CommandsTest, SettingsEmailStoresTheServerWithTls) {
  // Without the settings table there is nowhere to store it: a failure, not a silent success.
  auto early = run({"settings", "email", "--username", "m", "--password", "p", "--server", "s",
                    "--port", "25"});
  EXPECT_EQ(early.status, 1);
  EXPECT_NE(ReadFile(dir_.path() / "logs" / "orvalis.log").find("failed to add email server"),
            std::string::npos);

  ASSERT_EQ(run({"migrate", "up"}).status, 0);
  auto r = run({"settings", "email", "--username", "mailer@example.org", "--password", "pw<&>",
                "--server", "smtp.example.org", "--port", "465"});
  EXPECT_EQ(r.status, 0) << r.err;
  boost::json::value mail = storedSettings().at("EmailSettings");
  EXPECT_EQ(mail.at("SMTPServer"), "smtp.example.org");
  EXPECT_EQ(mail.at("SMTPPassword"), "pw<&>");
  EXPECT_EQ(mail.at("ConnectionSecurity"), "TLS");
  // Stored for every server of the site, not in this one's file.
  EXPECT_EQ(ReadFile(dir_.path() / "config" / "config.json").find("smtp.example.org"),
            std::string::npos);
  // The form's placeholder keeps the stored password.
  ASSERT_EQ(run({"settings", "email", "--username", "m", "--password", "********", "--server", "s",
                 "--port", "587"}).status, 0);
  mail = storedSettings().at("EmailSettings");
  EXPECT_EQ(mail.at("SMTPPassword"), "pw<&>");
  EXPECT_EQ(mail.at("SMTPServer"), "s");
}

TEST_F(CommandsTest, StartServesTheFrontEndAndRepairsRoles) {
  const int port = FreePort();
  BackgroundProcess server({OrvalisBinary(), "start", "--port", std::to_string(port)}, dir_.str());
  ASSERT_TRUE(server.WaitForOutput("Server listening on port :" + std::to_string(port),
                                   std::chrono::seconds(60)))
      << server.Out() << server.Err();
  auto page = RunProcess({"/usr/bin/curl", "-s", "-i", "--retry", "5", "--retry-connrefused",
                          "--retry-delay", "1", "http://127.0.0.1:" + std::to_string(port) + "/some/route"},
                         dir_.str());
  EXPECT_NE(page.out.find("200"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("Cache-Control: no-cache"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("<html>orvalis</html>"), std::string::npos) << page.out;
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE name IN ('system_user','system_admin')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE name = 'system_admin' AND permissions = ?",
                  {"create_files delete_files rename_files download_files upload_files share_files "
                   "create_users delete_users"}),
            1);
  server.Stop();
  const std::string log = ReadFile(dir_.path() / "logs" / "orvalis.log");
  EXPECT_NE(log.find("\"level\":\"INFO\""), std::string::npos) << log;
  EXPECT_EQ(log.find(db_.DataSource()), std::string::npos);  // no data source in the log
}

// SIGTERM stops taking connections but lets a download in flight finish, then the process ends
// with status 0; a second signal ends it at once, cutting what is left.
TEST_F(CommandsTest, StopSignalLetsADownloadInFlightFinish) {
  // Far more than loopback's socket buffers hold, so that the server is still sending.
  constexpr std::size_t kBytes = 64u << 20;
  std::ofstream(dir_.path() / "frontend" / "dist" / "big.bin", std::ios::binary)
      << std::string(kBytes, 'x');
  for (const bool twice : {false, true}) {
    const std::string port = std::to_string(FreePort());
    BackgroundProcess server({OrvalisBinary(), "start", "--port", port, "--stop-grace", "30"},
                             dir_.str());
    ASSERT_TRUE(server.WaitForOutput("Server listening on port :" + port, std::chrono::seconds(60)))
        << server.Out() << server.Err();
    // About four seconds at this rate.
    BackgroundProcess download({"/usr/bin/curl", "-s", "--limit-rate", "16M", "-o", "/dev/null",
                                "-w", "%{http_code} %{size_download}\n",
                                "http://127.0.0.1:" + port + "/static/big.bin"},
                               dir_.str());
    ::usleep(800'000);
    ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
    ASSERT_TRUE(server.WaitForOutput("stopping on SIGTERM", std::chrono::seconds(10)))
        << server.Out();
    if (twice) {
      ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
      EXPECT_NE(server.Wait(std::chrono::seconds(5)), 0);  // ended by the signal itself
      EXPECT_NE(download.Wait(std::chrono::seconds(20)), 0);  // curl: a partial transfer
      EXPECT_NE(download.Out(), "200 " + std::to_string(kBytes) + "\n") << "not cut";
      continue;
    }
    // No new connection is taken meanwhile.
    const auto refused = RunProcess({"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "2",
                                     "http://127.0.0.1:" + port + "/some/route"},
                                    dir_.str());
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(download.Wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(download.Out(), "200 " + std::to_string(kBytes) + "\n");
    EXPECT_EQ(server.Wait(std::chrono::seconds(10)), 0) << server.Out() << server.Err();
    EXPECT_NE(server.Out().find("stopped"), std::string::npos) << server.Out();
  }
}

// Once the database holds the system settings, a copy in config.json that differs from them
// gets a warning at start, naming the section but no value.
TEST_F(CommandsTest, StartWarnsOfSettingsTheFileHoldsDifferently) {
  for (const bool edited : {false, true}) {
    if (edited) {
      const fs::path file = dir_.path() / "config" / "config.json";
      std::string text = ReadFile(file);
      const std::string was = "\"header\": \"Orvalis\"";
      ASSERT_NE(text.find(was), std::string::npos) << text;
      text.replace(text.find(was), was.size(), "\"header\": \"Edited\"");
      std::ofstream(file, std::ios::trunc) << text;
    }
    const std::string port = std::to_string(FreePort());
    BackgroundProcess server({OrvalisBinary(), "start", "--port", port}, dir_.str());
    ASSERT_TRUE(server.WaitForOutput("Server listening on port :" + port, std::chrono::seconds(60)))
        << server.Out() << server.Err();
    const bool warned = server.Out().find("AppearanceSettings differ") != std::string::npos;
    EXPECT_EQ(warned, edited) << server.Out();
    EXPECT_EQ(server.Out().find("EmailSettings"), std::string::npos) << server.Out();
    server.Stop();
  }
}

// A variable of a running process's environment ("-" when it has none of that name).
std::string environValue(pid_t pid, const std::string& name) {
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(environ, entry, '\0');) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return "-";
}

// The server runs without the allocator's per-thread caches (it starts itself again with them
// off), unless GLIBC_TUNABLES was set for it: then that stands as given.
TEST_F(CommandsTest, StartTurnsTheThreadCachesOffUnlessTheAllocatorIsTuned) {
  struct Case {
    std::string given;  // GLIBC_TUNABLES for the command; "-" for none
    std::string running;
  };
  for (const Case& c : {Case{"-", "glibc.malloc.tcache_count=0"},
                        Case{"glibc.malloc.arena_max=3", "glibc.malloc.arena_max=3"},
                        Case{"", ""}}) {
    SCOPED_TRACE(c.given);
    const int port = FreePort();
    std::vector<std::string> args{"/usr/bin/env", "-u", "GLIBC_TUNABLES"};
    if (c.given != "-") args.push_back("GLIBC_TUNABLES=" + c.given);
    args.insert(args.end(), {OrvalisBinary(), "start", "--port", std::to_string(port)});
    BackgroundProcess server(args, dir_.str());
    ASSERT_TRUE(server.WaitForOutput("Server listening on port :" + std::to_string(port),
                                     std::chrono::seconds(60)))
        << server.Out() << server.Err();
    EXPECT_EQ(environValue(server.Pid(), "GLIBC_TUNABLES"), c.running);
    server.Stop();
  }
}

TEST_F(CommandsTest, StartWithAForeignDriverServesWithoutAStore) {
  writeConfig("sqlite");
  const int port = FreePort();
  BackgroundProcess server({OrvalisBinary(), "start", "--port", std::to_string(port)}, dir_.str());
  EXPECT_TRUE(server.WaitForOutput("Server listening on port :" + std::to_string(port),
                                   std::chrono::seconds(60)))
      << server.Out() << server.Err();
  EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ?", {db_.Name()}), 0);
}

TEST_F(CommandsTest, StartRefusesAnUnknownStorageDriver) {
  std::ofstream(dir_.path() / "config" / "storage.json", std::ios::trunc)
      << R"([{"ID":"n1","Type":"ftp","Directory":"x"}])";
  auto r = run({"start", "--port", std::to_string(FreePort())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("no valid filestorage driver found"), std::string::npos) << r.out << r.err;
}

// A local node whose directory is missing (an unmounted disk) stops the start, naming the node
// and the directory, and nothing makes the directory anew; a present directory of a node made
// before the markers gets its marker and is served.
TEST_F(CommandsTest, StartRefusesALocalNodeWhoseDirectoryIsMissing) {
  std::ofstream(dir_.path() / "config" / "storage.json", std::ios::trunc)
      << R"([{"ID":"n1","Type":"local","Directory":"data/disk/files"}])";
  auto r = run({"start", "--port", std::to_string(FreePort())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("storage node n1: its directory \"data/disk/files\" is missing"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.out.find("Server listening"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "disk"));

  fs::create_directories(dir_.path() / "data" / "disk" / "files");
  const int port = FreePort();
  BackgroundProcess server(
      {OrvalisBinary(), "start", "--port", std::to_string(port), "--pid-file", "server.pid"},
      dir_.str());
  ASSERT_TRUE(server.WaitForOutput("Server listening on port :" + std::to_string(port),
                                   std::chrono::seconds(60)))
      << server.Out() << server.Err();
  EXPECT_EQ(ReadFile(dir_.path() / "data" / "disk" / "files" / ".orvalis-node"), "n1\n");

  // The pid file is the bound server's; a second start on its port fails and leaves it so.
  EXPECT_EQ(ReadFile(dir_.path() / "server.pid"), std::to_string(server.Pid()) + "\n");
  auto second = run({"start", "--port", std::to_string(port), "--pid-file", "server.pid"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(ReadFile(dir_.path() / "server.pid"), std::to_string(server.Pid()) + "\n");
}

// What no retry mends ends the start at once with its own status, and the log says why without
// the password; a port outside 1-65535 is refused before anything listens.
TEST_F(CommandsTest, StartEndsAtOnceOnWhatNoRetryMends) {
  const std::string ds = db_.DataSource();
  const std::string server = ds.substr(ds.find('@'));  // "@tcp(host:port)/name"
  const std::string other = server.substr(0, server.rfind('/') + 1) + "no_such_database";
  const std::string user = ds.substr(0, ds.find(':'));
  const std::string password = ds.substr(ds.find(':') + 1, ds.find('@') - ds.find(':') - 1);
  struct Case {
    std::string name, dataSource, redisPassword, cause;
  };
  const Case cases[] = {
      {"wrong password", user + ":Wr0ngPassw0rd" + server, "", "mysql 1045: Access denied"},
      {"unknown database", user + ":" + password + other, "", "mysql 1049: "},
      {"refused Redis AUTH", ds, "Wr0ngPassw0rd", "Redis refused the connection: redis: AUTH: "},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_.path() / "config" / "config.json", std::ios::trunc)
        << R"({"SqlSettings":{"DataSource":")" << c.dataSource
        << R"(","DriverName":"mysql"},"RedisSettings":{"Address":")" << RedisAddress()
        << R"(","Password":")" << c.redisPassword << R"("}})";
    const auto start = std::chrono::steady_clock::now();
    auto r = run({"start", "--port", std::to_string(FreePort())});
    EXPECT_EQ(r.status, 78) << c.name << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
    EXPECT_NE((r.out + r.err).find(c.cause), std::string::npos) << c.name << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("Wr0ngPassw0rd"), std::string::npos) << c.name;
  }

  writeConfig("mysql");
  for (const char* port : {"68979", "0", "80x"}) {
    auto r = run({"start", "--port", port});
    EXPECT_EQ(r.status, 1) << port;
    EXPECT_NE(r.err.find("is not a number from 1 to 65535"), std::string::npos) << port << r.err;
    EXPECT_EQ(r.out.find("Server listening"), std::string::npos) << r.out;
  }
}

TEST_F(CommandsTest, StartRefusesASchemaThatMigrationsCannotFinish) {
  ASSERT_EQ(run({"migrate", "up"}).status, 0);
  // A dirty version whose file is gone: migrate up cannot finish it, so nothing may serve.
  ASSERT_TRUE(db_.Pool()->Exec("UPDATE schema_migrations SET version = 999999, dirty = 1"));
  auto r = run({"start", "--port", std::to_string(FreePort())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("dirty"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("Server listening"), std::string::npos) << r.out;
}

TEST_F(CommandsTest, ServingErrorsExitOne) {
  // A certificate file that does not exist fails before the listening line.
  const int port = FreePort();
  auto r = run({"start", "--port", std::to_string(port), "--cert", "/nope.pem", "--key", "/nope.key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("Server listening"), std::string::npos) << r.out;

  // So does a port that another socket holds.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = 0;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &len), 0);
  auto busy = run({"start", "--bind", "127.0.0.1", "--port", std::to_string(ntohs(at.sin_port))});
  ::close(held);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out.find("Server listening"), std::string::npos) << busy.out;
}

// Behind a proxy the server listens on one address: the flag, else the BindAddress setting.
// 127.0.0.2 is loopback too, so a connection to 127.0.0.1 on the same port shows where the
// socket is not.
TEST_F(CommandsTest, StartListensOnlyWhereAsked) {
  struct Case {
    std::vector<std::string> flags;
    std::string setting;
  };
  for (const Case& c : {Case{{"--bind", "127.0.0.2"}, ""}, Case{{}, "127.0.0.2"},
                        Case{{"--bind", "127.0.0.2"}, "127.0.0.3"}}) {
    std::ofstream(dir_.path() / "config" / "config.json", std::ios::trunc)
        << R"({"SqlSettings":{"DataSource":")" << db_.DataSource()
        << R"(","DriverName":"mysql"},"RedisSettings":{"Address":")" << RedisAddress()
        << R"("},"ServerSettings":{"BindAddress":")" << c.setting << R"("}})";
    const std::string port = std::to_string(FreePort());
    std::vector<std::string> args = {OrvalisBinary(), "start", "--port", port};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    BackgroundProcess server(args, dir_.str());
    ASSERT_TRUE(server.WaitForOutput("Server listening on port 127.0.0.2:" + port,
                                     std::chrono::seconds(60)))
        << server.Out() << server.Err();
    auto curl = [&](const std::string& host) {
      return RunProcess({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                         "--retry", "5", "--retry-connrefused", "--retry-delay", "1",
                         "http://" + host + ":" + port + "/api/auth/session"},
                        dir_.str());
    };
    EXPECT_EQ(curl("127.0.0.2").out, "401") << c.setting;
    const auto elsewhere = RunProcess({"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time",
                                       "2", "http://127.0.0.1:" + port + "/api/auth/session"},
                                      dir_.str());
    EXPECT_NE(elsewhere.status, 0) << "answered on 127.0.0.1; setting " << c.setting;
    server.Stop();
  }
}

TEST_F(CommandsTest, StartRefusesAProxyListItCannotRead) {
  auto r = run({"start", "--port", std::to_string(FreePort()), "--trusted-proxies",
                "127.0.0.1, proxy.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("trusted proxies: not an address: \"proxy.example\""),
            std::string::npos)
      << r.out << r.err;
}

// A server killed while its user held every websocket place allowed gives them back when it is
// started again on the same address, instead of leaving the user capped until they lapse.
TEST_F(CommandsTest, ARestartedServerGivesBackThePlacesItHeldWhenKilled) {
  const int port = FreePort();
  const std::vector<std::string> start{OrvalisBinary(), "start", "--port", std::to_string(port),
                                       "--websockets-per-user", "1"};
  const std::string listening = "Server listening on port :" + std::to_string(port);
  auto server = std::make_unique<BackgroundProcess>(start, dir_.str());
  ASSERT_TRUE(server->WaitForOutput(listening, std::chrono::seconds(60))) << server->Err();
  ASSERT_EQ(run({"user", "create", "--email", "capped@example.org", "--username", "capped",
                 "--password", kTestPassword, "--firstname", "C", "--lastname", "P", "--role",
                 "system_user"})
                .status,
            0);
  const auto login = HttpClient(static_cast<std::uint16_t>(port))
                         .Post("/api/auth/login", LoginBody("capped@example.org", kTestPassword));
  ASSERT_EQ(login.status, 200) << login.body;
  const HeaderList session{{"Cookie", "OVAUTH=" + CookieValue(login, "OVAUTH")}};
  const std::string path = "/api/notifications/ws/notifications";
  auto open = [&] { return WsClient::Connect(static_cast<std::uint16_t>(port), path, session); };
  auto held = open();
  ASSERT_TRUE(held) << held.error().text;
  auto beyond = open();
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().status, 503) << "the user is at the cap";

  ASSERT_EQ(::kill(server->Pid(), SIGKILL), 0);
  server->Wait(std::chrono::seconds(10));
  server = std::make_unique<BackgroundProcess>(start, dir_.str());
  ASSERT_TRUE(server->WaitForOutput(listening, std::chrono::seconds(60))) << server->Err();
  auto again = open();
  EXPECT_TRUE(again) << "the dead process's place still counts: " << again.error().status;
}

}  // namespace
