// The command line end to end: the built executable run in a scratch working directory against
// the test MariaDB and Redis.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/mysql/pool.h"
#include "support/process.h"
#include "support/services.h"
#include "support/temp_dir.h"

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

  std::int64_t count(const std::string& sql, const platform::mysql::Params& params = {}) {
    auto row = db_.Pool()->QueryOne(sql, params);
    return row ? row->Int64(0) : -1;
  }

  TempDir dir_{"ovcmd"};
  TestDatabase db_;
};

TEST_F(CommandsTest, VersionPrintsTheBuildNumber) {
  auto r = run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.2.4\n");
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

TEST_F(CommandsTest, ConfigNeedsItsDirectory) {
  fs::remove_all(dir_.path() / "config");
  auto r = run({"config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("config/config.json"), std::string::npos) << r.err;

  fs::create_directories(dir_.path() / "config");
  EXPECT_EQ(run({"config"}).status, 0);
  EXPECT_EQ(ReadFile(dir_.path() / "config" / "storage.json"), "");
  EXPECT_NE(ReadFile(dir_.path() / "config" / "config.json").find("\"Port\": \"3000\""), std::string::npos);
}

TEST_F(CommandsTest, MigrateUpReportsOnlyARealChange) {
  auto first = run({"migrate", "up"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("database version updated"), std::string::npos) << first.err;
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
                   "Secret1!", "--firstname", "Ann", "--lastname", "Lee", "--role", "admin"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE BINARY email = ? AND role = ? AND quota = ?",
                  {"ann@example.org", "admin", "Unlimited"}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM preferences WHERE category = ? AND name = ? AND value = ?",
                  {"display_settings", "clock_display", "24h"}),
            1);
  auto photo = db_.Pool()->QueryOne("SELECT photo FROM users");
  ASSERT_TRUE(photo);
  const std::string name = photo->Text(0);
  ASSERT_EQ(name.rfind("Photo-", 0), 0u) << name;
  const std::string png = ReadFile(dir_.path() / "data" / "photos" / name);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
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
}

TEST_F(CommandsTest, SettingsEmailStoresTheServerWithTls) {
  auto r = run({"settings", "email", "--username", "mailer@example.org", "--password", "pw<&>",
                "--server", "smtp.example.org", "--port", "465"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string cfg = ReadFile(dir_.path() / "config" / "config.json");
  EXPECT_NE(cfg.find("\"SMTPServer\": \"smtp.example.org\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"SMTPPassword\": \"pw\\u003c\\u0026\\u003e\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"ConnectionSecurity\": \"TLS\""), std::string::npos);
  // The form's placeholder keeps the stored password.
  ASSERT_EQ(run({"settings", "email", "--username", "m", "--password", "********", "--server", "s",
                 "--port", "587"}).status, 0);
  EXPECT_NE(ReadFile(dir_.path() / "config" / "config.json").find("\"SMTPPassword\": \"pw\\u003c"),
            std::string::npos);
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
  // A certificate file that does not exist fails after the listening line.
  const int port = FreePort();
  auto r = run({"start", "--port", std::to_string(port), "--cert", "/nope.pem", "--key", "/nope.key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Server listening on port :" + std::to_string(port)), std::string::npos) << r.out;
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

}  // namespace
