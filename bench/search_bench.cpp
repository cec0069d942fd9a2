// Name search over a large account: seeds a fresh database with a user who owns 100 000 items
// and holds 10 000 items shared by another user, then times the store's search (both queries
// and reading every row into records) and prints "ours <p50 µs> <p99 µs>". The database is
// left for the script's baseline, which drops it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/migrate/migrate.h"
#include "platform/mysql/pool.h"
#include "support/services.h"
#include "store/sqlstore/file_store.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  return 1;
}

// Every tenth item is named "report-<n>.pdf", the others "doc-<n>.txt"; 100 000 of the user
// "searcher", 10 000 of "sharer" shared with "searcher" by a share that does not end.
constexpr const char* kSeed[] = {
    "INSERT INTO file_cache SELECT CONCAT('own', seq), 'searcher', 'root', 'node', '/node/u', "
    "IF(seq % 10 = 0, CONCAT('report-', seq, '.pdf'), CONCAT('doc-', seq, '.txt')), "
    "IF(seq % 10 = 0, CONCAT('report-', seq, '.pdf'), CONCAT('doc-', seq, '.txt')), seq, "
    "'text/plain', 0, 0, seq, seq, 0 FROM seq_1_to_100000",
    "INSERT INTO file_cache SELECT CONCAT('shr', seq), 'sharer', 'root', 'node', '/node/s', "
    "IF(seq % 10 = 0, CONCAT('report-', seq, '.pdf'), CONCAT('doc-', seq, '.txt')), "
    "IF(seq % 10 = 0, CONCAT('report-', seq, '.pdf'), CONCAT('doc-', seq, '.txt')), seq, "
    "'text/plain', 0, 1, seq, seq, 0 FROM seq_1_to_10000",
    "INSERT INTO file_share SELECT CONCAT('share', seq), CONCAT('shr', seq), 'root', 'sharer', 1, "
    "'searcher', '', 0, 0, 0, seq, seq FROM seq_1_to_10000",
    "ANALYZE TABLE file_cache, file_share",
};

std::int64_t percentile(std::vector<std::int64_t> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: search_bench <migrations> <database> <iterations>");
  const std::string dbName = argv[2];
  const int iterations = std::max(1, std::atoi(argv[3]));
  if (env("OV_TEST_MYSQL_HOST").empty()) return fail("OV_TEST_MYSQL_* must name the server");

  auto admin = platform::mysql::Pool::Open(orvalis::testing::MysqlDataSource(""));
  if (!admin) return fail(admin.error());
  if (auto made = (*admin)->Exec("CREATE DATABASE `" + dbName + "` CHARACTER SET utf8mb4");
      !made) {
    return fail(made.error().detail);
  }
  auto multi = platform::mysql::Pool::Open(orvalis::testing::MysqlDataSource(dbName, "multiStatements=true"));
  if (!multi) return fail(multi.error());
  platform::migrate::Runner runner(*multi);
  if (auto up = runner.Up(argv[1]); !up) return fail(up.error());
  for (const char* sql : kSeed) {
    if (auto done = (*multi)->ExecMulti(sql); !done) return fail(done.error().detail);
  }

  auto db = platform::mysql::Pool::Open(orvalis::testing::MysqlDataSource(dbName));
  if (!db) return fail(db.error());
  orvalis::sqlstore::fileRepository files(*db);
  std::size_t found = 0;
  std::vector<std::int64_t> micros;
  for (int i = -3; i < iterations; ++i) {  // three warm-up rounds
    const auto start = std::chrono::steady_clock::now();
    auto rows = files.FindByName("searcher", "%report%");
    const auto took = std::chrono::steady_clock::now() - start;
    if (!rows) return fail(rows.error().detail);
    found = rows->size();
    if (i >= 0) {
      micros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    }
  }
  std::printf("rows %zu\nours %lld %lld\n", found,
              static_cast<long long>(percentile(micros, 0.5)),
              static_cast<long long>(percentile(micros, 0.99)));
  return 0;
}
