// The store baseline of http_bench.sh: what a session-checked request must at least wait for,
// with no HTTP around it. N threads, each with its own Redis and MariaDB connection, loop over
// one Redis GET of a session-sized value and one primary-key select of a users row (a prepared
// statement, as the server sends it) for the given time, on a fresh database of the benchmark's
// MariaDB (the OV_TEST_* variables of scripts/services.sh), dropped at the end.
//
//   store_loop_bench <migrations-dir> <threads> <seconds>
//
// Prints "loops <per second>".
#include <hiredis/hiredis.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/migrate/migrate.h"
#include "platform/mysql/pool.h"
#include "support/services.h"

namespace {

// An unset variable comes back as an empty string, which main treats as a service that is not
// named.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Returns 1 so that main can hand it straight back as the exit status.
int fail(const std::string& what) {
  std::fprintf(stderr, "store_loop_bench: %s\n", what.c_str());
  return 1;
}

// Filled in by main before any thread starts, then only read by every thread.
struct Target {
  std::string db, userID, redisHost, sessionKey;
  int redisPort = 0;
};

// One thread's loop until `stop`; the loops it completed, or -1 when a call failed.
long loop(const Target& t, const std::atomic<bool>& stop) {
  // Each thread opens its own Redis and MariaDB connections, so the threads share no connection
  // and take no lock.
  redisContext* redis = redisConnect(t.redisHost.c_str(), t.redisPort);
  MYSQL* db = mysql_init(nullptr);
  const unsigned port = static_cast<unsigned>(std::stoul(env("OV_TEST_MYSQL_PORT")));
  // Stays -1 unless both connections open and the statement prepares, so a setup failure counts as
  // a failed thread.
  long done = -1;
  if (redis != nullptr && redis->err == 0 &&
      mysql_real_connect(db, env("OV_TEST_MYSQL_HOST").c_str(), env("OV_TEST_MYSQL_USER").c_str(),
                         env("OV_TEST_MYSQL_PASSWORD").c_str(), t.db.c_str(), port, nullptr,
                         0) != nullptr) {
    MYSQL_STMT* stmt = mysql_stmt_init(db);
    const std::string sql = "SELECT * FROM users WHERE id = ?";
    MYSQL_BIND param{};
    // The bound parameter points at idLength and at the user id, so both must outlive every
    // execute in the loop below.
    unsigned long idLength = t.userID.size();
    param.buffer_type = MYSQL_TYPE_STRING;
    param.buffer = const_cast<char*>(t.userID.data());
    param.buffer_length = idLength;
    param.length = &idLength;
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) == 0 &&
        mysql_stmt_bind_param(stmt, &param) == 0) {
      done = 0;
      // A relaxed load is enough, since `stop` only ends the loop and main's join orders the
      // results.
      while (!stop.load(std::memory_order_relaxed)) {
        auto* reply = static_cast<redisReply*>(redisCommand(redis, "GET %s", t.sessionKey.c_str()));
        // A nil reply also fails here, so the session key must already be set before the threads
        // start, as main does.
        if (reply == nullptr || reply->type != REDIS_REPLY_STRING) {
          done = -1;
          break;
        }
        freeReplyObject(reply);
        // Storing the result pulls the rows to the client so they can be counted; exactly one row
        // is expected, the user main inserted.
        if (mysql_stmt_execute(stmt) != 0 || mysql_stmt_store_result(stmt) != 0 ||
            mysql_stmt_num_rows(stmt) != 1) {
          done = -1;
          break;
        }
        // The result must be freed before the statement can be executed again.
        mysql_stmt_free_result(stmt);
        ++done;
      }
    }
    mysql_stmt_close(stmt);
  }
  // Closing also frees the handle from mysql_init when the connect failed.
  mysql_close(db);
  if (redis != nullptr) {
    redisFree(redis);
  }
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: store_loop_bench <migrations> <threads> <seconds>");
  const std::filesystem::path migrations = argv[1];
  const int threads = std::stoi(argv[2]);
  const double seconds = std::stod(argv[3]);
  if (env("OV_TEST_MYSQL_HOST").empty() || env("OV_TEST_REDIS_ADDR").empty()) {
    return fail("OV_TEST_MYSQL_* and OV_TEST_REDIS_ADDR must name the services");
  }

  Target t;
  // The process id keeps the database and key of concurrent runs apart.
  t.db = "ovloop_" + std::to_string(::getpid());
  const std::string redisAddr = env("OV_TEST_REDIS_ADDR");
  const auto colon = redisAddr.rfind(':');
  t.redisHost = redisAddr.substr(0, colon);
  t.redisPort = std::stoi(redisAddr.substr(colon + 1));
  t.userID = "0123456789abcdef0123456789abcdef";
  t.sessionKey = "ovloop-" + std::to_string(::getpid());

  auto admin = platform::mysql::Pool::Open(orvalis::testing::MysqlDataSource(""));
  if (!admin) return fail(admin.error());
  if (auto made = (*admin)->Exec("CREATE DATABASE `" + t.db + "` CHARACTER SET utf8mb4"); !made) {
    return fail(made.error().detail);
  }
  // The destructor drops the database on every return after it was created, failures included.
  struct DropDatabase {
    platform::mysql::PoolPtr pool;
    std::string name;
    ~DropDatabase() { (void)pool->Exec("DROP DATABASE IF EXISTS `" + name + "`"); }
  } dropLater{*admin, t.db};
  {
    auto multi = platform::mysql::Pool::Open(orvalis::testing::MysqlDataSource(t.db, "multiStatements=true"));
    if (!multi) return fail(multi.error());
    platform::migrate::Runner runner(*multi);
    if (auto up = runner.Up(migrations); !up) return fail(up.error());
    // This is the row that each loop's select finds by the bound id.
    auto row = (*multi)->Exec(
        "INSERT INTO users (id, email, role, password, storage, username, name, lastname, "
        "timezone, created) VALUES (?, 'loop@example.org', 'system_user', "
        "'$2b$14$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01', 'storage', 'loop', "
        "'Loop', 'Bench', '{\"timezone\":\"UTC\",\"clock\":\"24h\"}', 1)",
        {t.userID});
    if (!row) return fail(row.error().detail);
  }
  // A value of a session's size.
  redisContext* setter = redisConnect(t.redisHost.c_str(), t.redisPort);
  if (setter == nullptr || setter->err != 0) return fail("cannot reach redis");
  const std::string session(300, 's');
  // The key expires after 600 seconds even if the DEL at the end is never reached.
  freeReplyObject(redisCommand(setter, "SET %s %s EX 600", t.sessionKey.c_str(), session.c_str()));

  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      const long n = loop(t, stop);
      if (n < 0) failed = true;
      // A failed thread adds nothing to the total.
      total += n < 0 ? 0 : n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  freeReplyObject(redisCommand(setter, "DEL %s", t.sessionKey.c_str()));
  redisFree(setter);
  if (failed) return fail("a store call failed");
  // Divides by the requested seconds, not by the time actually measured.
  std::printf("loops %.0f\n", static_cast<double>(total.load()) / seconds);
  return 0;
}
