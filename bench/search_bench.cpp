// Name search over a large account, for search_bench.sh.
//
//   search_bench <migrations> <database> seed <own items>
//     makes the database: a user "searcher" who owns the items and holds a tenth as many shared
//     by another user (every tenth item of both named "report-<n>.pdf"), filled with
//     INSERT ... SELECT from a sequence; prints "seeded <own> <shared>".
//   search_bench <migrations> <database> time <iterations>
//     times the store's search (both queries, every row read into records) and the text of its
//     answer; prints "rows <n>", "ours <p50 µs> <p99 µs>", "answer <p50 µs> <p99 µs>" (store and
//     text) and "added <KiB>", what one search and its answer added to the resident memory at
//     their peak.
//
// The database is left for the script's baseline, which drops it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/migrate/migrate.h"
#include "platform/mysql/pool.h"
#include "store/sqlstore/file_store.h"
#include "support/services.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  return 1;
}

std::string itemRows(const std::string& prefix, const std::string& owner, int shared, long n) {
  return "INSERT INTO file_cache SELECT CONCAT('" + prefix + "', seq), '" + owner +
         "', 'root', 'node', '/node/u', "
         "IF(seq % 10 = 0, CONCAT('report-', seq, '.pdf'), CONCAT('doc-', seq, '.txt')), "
         "IF(seq % 10 = 0, CONCAT('report-', seq, '.pdf'), CONCAT('doc-', seq, '.txt')), seq, "
         "'text/plain', 0, " +
         std::to_string(shared) + ", seq, seq, 0 FROM seq_1_to_" + std::to_string(n);
}

int seed(const char* migrations, const std::string& dbName, long own) {
  if (own < 10) return fail("seed at least 10 items");
  auto admin = platform::mysql::Pool::Open(orvalis::testing::MysqlDataSource(""));
  if (!admin) return fail(admin.error());
  if (auto made = (*admin)->Exec("CREATE DATABASE `" + dbName + "` CHARACTER SET utf8mb4");
      !made) {
    return fail(made.error().detail);
  }
  auto multi = platform::mysql::Pool::Open(
      orvalis::testing::MysqlDataSource(dbName, "multiStatements=true"));
  if (!multi) return fail(multi.error());
  platform::migrate::Runner runner(*multi);
  if (auto up = runner.Up(migrations); !up) return fail(up.error());
  const long shared = own / 10;
  const std::string seedSql[] = {
      itemRows("own", "searcher", 0, own),
      itemRows("shr", "sharer", 1, shared),
      "INSERT INTO file_share SELECT CONCAT('share', seq), CONCAT('shr', seq), 'root', "
      "'sharer', 1, 'searcher', '', 0, 0, 0, seq, seq FROM seq_1_to_" +
          std::to_string(shared),
      "ANALYZE TABLE file_cache, file_share",
  };
  for (const std::string& sql : seedSql) {
    if (auto done = (*multi)->ExecMulti(sql); !done) return fail(done.error().detail);
  }
  std::printf("seeded %ld %ld\n", own, shared);
  return 0;
}

std::int64_t percentile(std::vector<std::int64_t> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// Forgets the peak resident memory so far.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int timeSearch(const std::string& dbName, int iterations) {
  auto db = platform::mysql::Pool::Open(orvalis::testing::MysqlDataSource(dbName));
  if (!db) return fail(db.error());
  orvalis::sqlstore::fileRepository files(*db);
  std::size_t found = 0;
  std::vector<std::int64_t> store, answer;
  long added = 0;
  for (int i = -3; i < iterations; ++i) {  // three warm-up rounds
    const long before = statusKib("VmRSS");
    resetPeak();
    const auto start = std::chrono::steady_clock::now();
    auto rows = files.FindByName("searcher", "%report%");
    const auto read = std::chrono::steady_clock::now();
    if (!rows) return fail(rows.error().detail);
    const std::string text = orvalis::ToJsonText(*rows);
    const auto written = std::chrono::steady_clock::now();
    added = std::max(added, statusKib("VmHWM") - before);
    found = rows->size();
    if (i >= 0) {
      using std::chrono::duration_cast;
      using std::chrono::microseconds;
      store.push_back(duration_cast<microseconds>(read - start).count());
      answer.push_back(duration_cast<microseconds>(written - start).count());
    }
  }
  std::printf("rows %zu\nours %lld %lld\nanswer %lld %lld\nadded %ld\n", found,
              static_cast<long long>(percentile(store, 0.5)),
              static_cast<long long>(percentile(store, 0.99)),
              static_cast<long long>(percentile(answer, 0.5)),
              static_cast<long long>(percentile(answer, 0.99)), added);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    return fail("usage: search_bench <migrations> <database> seed <own items> | time <iterations>");
  }
  if (env("OV_TEST_MYSQL_HOST").empty()) return fail("OV_TEST_MYSQL_* must name the server");
  const std::string mode = argv[3];
  if (mode == "seed") return seed(argv[1], argv[2], std::atol(argv[4]));
  if (mode == "time") return timeSearch(argv[2], std::max(1, std::atoi(argv[4])));
  return fail("unknown mode " + mode);
}
