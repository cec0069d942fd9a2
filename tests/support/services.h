// The throwaway services of the integration tests, found through the OV_TEST_* variables that
// the test scripts set. A missing variable fails the test with a message naming it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mysql/pool.h"

namespace orvalis::testing {

struct MysqlServer {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;  // may hold "@", ":" or "/"
};

// The value of a service variable; a missing or empty one throws, which GoogleTest reports as
// the failure of the test or fixture, naming the variable.
std::string RequireEnv(const char* name);

// OV_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD (a user allowed to create and drop databases).
const MysqlServer& Mysql();

// OV_TEST_REDIS_ADDR (host:port). Tests share one Redis: use UniqueName for keys and IDs.
std::string RedisAddress();

// The SMTPS sink (implicit TLS, PLAIN login): OV_TEST_SMTP_HOST, _PORT, _CA (the file of the
// certificate it presents), _USER, _PASSWORD and _MAILDIR (where it writes each message it takes).
struct SmtpSink {
  std::string host, port, caFile, user, password, maildir;
};
const SmtpSink& MailSink();

// Every message the sink stored for the address, as the sink wrote it.
std::vector<std::string> MailsTo(const std::string& address);

// prefix + "_" + the process ID + "_" + random hex: unique across parallel test binaries.
std::string UniqueName(std::string_view prefix);

// A data source for the test server in our form: "user:password@tcp(host:port)/db[?options]".
std::string MysqlDataSource(std::string_view db, std::string_view options = "");
// The same on another node of the test cluster (OV_TEST_MYSQL_PORT_2, set by scripts/galera.sh)
// when there is one, else on the one server.
std::string SecondNodeDataSource(std::string_view db, std::string_view options = "");

// A fresh, uniquely named database (utf8mb4) on the test server, dropped when destroyed.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return name_; }
  std::string DataSource(std::string_view options = "") const {
    return MysqlDataSource(name_, options);
  }
  std::string SecondNodeDataSource(std::string_view options = "") const {
    return testing::SecondNodeDataSource(name_, options);
  }
  // A pool on this database, opened on first use and shared by later calls.
  const platform::mysql::PoolPtr& Pool();
  // Applies the repository's migrations; the runner's error text when that fails.
  std::expected<void, std::string> Migrate();

 private:
  std::string name_;
  platform::mysql::PoolPtr admin_;
  platform::mysql::PoolPtr pool_;
};

}  // namespace orvalis::testing
