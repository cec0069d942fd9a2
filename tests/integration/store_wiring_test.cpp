// Building the Store, and the start-up waits for MySQL and Redis that end the process.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "store/auth_store.h"
#include "store/store.h"
#include "support/services.h"

using namespace std::chrono_literals;

namespace {

// Retry settings with short waits, so the tests that make the start-up give up end quickly instead
// of waiting for real servers.
const orvalis::StoreRetry kQuick{{2, 10ms, 0ms}, {2, 1s, 10ms, 0ms}};

// exitCode stays -1 when the child did not exit normally, for example when a signal killed it.
struct ChildResult {
  int exitCode = -1;
  std::string stderrText;
};

// Runs `body` in a child process with its standard error captured; the child is expected to
// end the process itself.
ChildResult runInChild(const std::function<void()>& body) {
  // mkstemp rewrites the XXXXXX in place, so the same path can later be read back and removed by
  // the parent.
  char path[] = "/tmp/ovtest-child-XXXXXX";
  const int fd = ::mkstemp(path);
  // Inside the child, standard error goes to the temporary file. If body returns instead of ending
  // the process, _exit(0) ends it with code 0 without running the test framework's teardown.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, STDERR_FILENO);
    body();
    ::_exit(0);
  }
  // The parent waits for the child before reading, so everything the child wrote to standard error
  // is already in the file.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  // A normal exit gives the child's exit code; any other end gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

// Only the SQL driver and data source vary between tests; Redis always points at the test server,
// with an empty password.
orvalis::ServerConfig configFor(const std::string& driver, const std::string& dataSource) {
  orvalis::ServerConfig cfg;
  cfg.SqlSettings.DriverName = driver;
  cfg.SqlSettings.DataSource = dataSource;
  cfg.RedisSettings.Address = orvalis::testing::RedisAddress();
  cfg.RedisSettings.Password = "";
  return cfg;
}

}  // namespace

// SELECT DATABASE() proves the pool opened the test database named in the data source. Deleting a
// name that exists nowhere proves the auth store reached Redis.
TEST(StoreWiringTest, MysqlDriverConnectsBothServers) {
  orvalis::testing::TestDatabase db;
  auto store = orvalis::NewNewStore(configFor("mysql", db.DataSource()), kQuick);
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(store->Auth);
  ASSERT_TRUE(store->Db);
  auto row = store->Db->QueryOne("SELECT DATABASE()");
  ASSERT_TRUE(row) << row.error().detail;
  EXPECT_EQ(row->Text(0), db.Name());
  EXPECT_TRUE(store->Auth->Delete(orvalis::testing::UniqueName("nothing")));
}

// The driver name must match exactly: "MySQL" differs in case and gives an empty store, so the
// unparseable data source is never read.
TEST(StoreWiringTest, AnotherDriverGivesAnEmptyStoreAfterReachingRedis) {
  for (const char* driver : {"postgres", "MySQL", ""}) {
    auto store = orvalis::NewNewStore(configFor(driver, "not even a data source"), kQuick);
    ASSERT_TRUE(store) << driver;
    EXPECT_FALSE(store->Auth);
    EXPECT_FALSE(store->Db);
    EXPECT_FALSE(store->User);
  }
}

// The source lacks a database part, so the store is not built, and the error text must not echo
// the password.
TEST(StoreWiringTest, ADataSourceThatDoesNotParseIsAnError) {
  auto store = orvalis::NewNewStore(configFor("mysql", "u:hunter2@tcp(h:1)"), kQuick);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().find("hunter2"), std::string::npos);
}

// The multi-statement flag is added whether or not the source already carries options; passing
// false leaves it off.
TEST(StoreWiringTest, MultiStatementsIsAddedToDataSourcesWithAndWithoutOptions) {
  orvalis::testing::TestDatabase db;
  for (const std::string& source : {db.DataSource(), db.DataSource("parseTime=true&timeout=5s")}) {
    SCOPED_TRACE(source);
    auto pool = orvalis::sqlstore::SetupConnection(source, true, kQuick.Sql);
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_TRUE((*pool)->Source().MultiStatements);
    EXPECT_TRUE((*pool)->ExecMulti("SELECT 1; SELECT 2;"));
  }
  auto single = orvalis::sqlstore::SetupConnection(db.DataSource(), false, kQuick.Sql);
  ASSERT_TRUE(single);
  EXPECT_FALSE((*single)->Source().MultiStatements);
}

// The password holds ':' and '/', so the log must mask the whole of it as *** and show neither
// fragment. After the retries the process exits with 102.
TEST(StoreWiringTest, UnreachableMysqlEndsTheProcessWith102WithoutThePassword) {
  const auto child = runInChild([] {
    (void)orvalis::sqlstore::SetupConnection("admin:Pa55@w0rd:x/y@tcp(127.0.0.1:1)/orvalis", false,
                                             {2, 1s, 10ms, 0ms});
  });
  EXPECT_EQ(child.exitCode, 102);
  EXPECT_NE(child.stderrText.find("Failed to reach database. Retrying in %d seconds"),
            std::string::npos)
      << child.stderrText;
  EXPECT_NE(child.stderrText.find("Failed to reach database: %s"), std::string::npos);
  EXPECT_NE(child.stderrText.find("admin:***@tcp(127.0.0.1:1)/orvalis"), std::string::npos)
      << child.stderrText;
  // Each failed try says why, in the server's or the client library's words.
  EXPECT_NE(child.stderrText.find("mysql 2002: "), std::string::npos) << child.stderrText;
  EXPECT_EQ(child.stderrText.find("Pa55"), std::string::npos) << child.stderrText;
  EXPECT_EQ(child.stderrText.find("w0rd"), std::string::npos);
}

// Redis is tried first: with no server at port 1, the process exits with 102 before any SQL
// setting is used, and the Redis password never appears.
TEST(StoreWiringTest, UnreachableRedisEndsTheProcessWith102) {
  const auto child = runInChild([] {
    orvalis::ServerConfig cfg;
    cfg.RedisSettings.Address = "127.0.0.1:1";
    cfg.RedisSettings.Password = "redis-secret";
    cfg.SqlSettings.DriverName = "mysql";
    (void)orvalis::NewNewStore(cfg, {{2, 10ms, 0ms}, {}});
  });
  EXPECT_EQ(child.exitCode, 102);
  EXPECT_NE(child.stderrText.find("Failed to reach redis. Retrying in %d seconds"),
            std::string::npos)
      << child.stderrText;
  EXPECT_NE(child.stderrText.find("Failed to reach redis. Exiting"), std::string::npos);
  EXPECT_NE(child.stderrText.find("redis: Connection refused"), std::string::npos)
      << child.stderrText;
  EXPECT_EQ(child.stderrText.find("redis-secret"), std::string::npos);
}
