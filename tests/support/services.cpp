/*
 * Reads the OV_TEST_* variables into the settings of the shared MySQL server, Redis and mail sink,
 * builds data-source strings, and gives each TestDatabase a uniquely named database. Server and
 * sink settings are read once, on first use, into function-local statics; a throw during that
 * first call leaves them unset, so the next call tries again. A TestDatabase creates its database
 * through an admin pool with no default database, opens its own pool lazily, and closes it before
 * the drop.
 */
#include "support/services.h"

#include "platform/migrate/migrate.h"
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

namespace orvalis::testing {
namespace {

platform::mysql::PoolPtr openOrThrow(const std::string& dataSource) {
  auto pool = platform::mysql::Pool::Open(dataSource);
  if (!pool) {
    throw std::runtime_error("test database: " + pool.error());
  }
  return *pool;
}

}  // namespace

std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as missing, so a variable exported blank fails here, naming itself,
  // rather than later as a bad host or port.
  if (v == nullptr || *v == '\0') {
    throw std::runtime_error(std::string(name) +
                             " is not set: integration tests need the services started by "
                             "scripts/services.sh (source its env.sh, or run scripts/test.sh)");
  }
  return v;
}

const MysqlServer& Mysql() {
  static const MysqlServer server = [] {
    MysqlServer s;
    s.host = RequireEnv("OV_TEST_MYSQL_HOST");
    s.port = std::stoi(RequireEnv("OV_TEST_MYSQL_PORT"));
    s.user = RequireEnv("OV_TEST_MYSQL_USER");
    s.password = RequireEnv("OV_TEST_MYSQL_PASSWORD");
    return s;
  }();
  return server;
}

std::string RedisAddress() {
  return RequireEnv("OV_TEST_REDIS_ADDR");
}

const SmtpSink& MailSink() {
  static const SmtpSink sink{RequireEnv("OV_TEST_SMTP_HOST"),     RequireEnv("OV_TEST_SMTP_PORT"),
                             RequireEnv("OV_TEST_SMTP_CA"),       RequireEnv("OV_TEST_SMTP_USER"),
                             RequireEnv("OV_TEST_SMTP_PASSWORD"), RequireEnv("OV_TEST_SMTP_MAILDIR")};
  return sink;
}

std::vector<std::string> MailsTo(const std::string& address) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(MailSink().maildir)) {
    std::string text = ReadFile(entry.path());
    if (text.find("Delivered-To: " + address + "\r\n") != std::string::npos) {
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::string UniqueName(std::string_view prefix) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = 0;
  {
    std::lock_guard lk(mu);
    bits = rng();
  }
  std::string out(prefix);
  out += '_';
  out += std::to_string(::getpid());
  out += '_';
  // Twelve nibbles, lowest first, take the low 48 bits of the draw: prefix "ovtest" in process
  // 4242 gives "ovtest_4242_" and 12 hex digits.
  for (int i = 0; i < 12; ++i, bits >>= 4) {
    out += kHex[bits & 0xF];
  }
  return out;
}

namespace {

std::string dataSourceOn(int port, std::string_view db, std::string_view options) {
  const auto& s = Mysql();
  // User u, password p, host h, port 3306, db d and options x=1 give u:p@tcp(h:3306)/d?x=1; an
  // empty db, as the admin pool uses, ends in "/".
  std::string out = s.user + ":" + s.password + "@tcp(" + s.host + ":" + std::to_string(port) +
                    ")/" + std::string(db);
  if (!options.empty()) {
    out += "?";
    out += options;
  }
  return out;
}

}  // namespace

std::string MysqlDataSource(std::string_view db, std::string_view options) {
  return dataSourceOn(Mysql().port, db, options);
}

std::string SecondNodeDataSource(std::string_view db, std::string_view options) {
  const char* second = std::getenv("OV_TEST_MYSQL_PORT_2");
  // An unset or empty OV_TEST_MYSQL_PORT_2 falls back to the primary port, so the same tests run
  // on a single server.
  const int port = second != nullptr && *second != '\0' ? std::stoi(second) : Mysql().port;
  return dataSourceOn(port, db, options);
}

TestDatabase::TestDatabase() : name_(UniqueName("ovtest")) {
  admin_ = openOrThrow(MysqlDataSource(""));
  // The name is ours (letters, digits, "_"), so quoting it is enough.
  auto made = admin_->Exec("CREATE DATABASE `" + name_ +
                           "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  // Throwing from a constructor skips the destructor, so no DROP is attempted for a database that
  // was never made.
  if (!made) {
    throw std::runtime_error("cannot create the test database: " + made.error().detail);
  }
}

TestDatabase::~TestDatabase() {
  // A failing drop is ignored, as a destructor has no way to report it.
  if (pool_) {
    pool_->Close();
  }
  (void)admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
}

const platform::mysql::PoolPtr& TestDatabase::Pool() {
  if (!pool_) {
    pool_ = openOrThrow(DataSource());
  }
  return pool_;
}

std::expected<void, std::string> TestDatabase::Migrate() {
  // The migrations run on a pool of their own with multiStatements=true, released when the call
  // returns.
  auto multi = platform::mysql::Pool::Open(DataSource("multiStatements=true"));
  if (!multi) return std::unexpected(multi.error());
  platform::migrate::Runner runner(*multi);
  auto up = runner.Up(std::filesystem::path(ORVALIS_SOURCE_DIR) / "migrations");
  if (!up) return std::unexpected(up.error());
  return {};
}

}  // namespace orvalis::testing
