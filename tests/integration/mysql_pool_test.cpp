// The MySQL pool against the test server: bound values, errors, multi-statement texts,
// concurrency and replacing connections the server dropped.
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/mysql/pool.h"
#include "support/services.h"

using namespace platform::mysql;
using orvalis::StoreError;
using Kind = orvalis::StoreError::Kind;

class MysqlPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<orvalis::testing::TestDatabase>();
    pool_ = db_->Pool();
    ASSERT_TRUE(
        pool_->Exec("CREATE TABLE items (id VARCHAR(64) COLLATE utf8mb4_bin PRIMARY KEY, "
                    "body LONGTEXT, n BIGINT, u BIGINT UNSIGNED, d DOUBLE, flag BOOLEAN, "
                    "raw LONGBLOB, price DECIMAL(10,2), at DATETIME) "
                    "DEFAULT CHARSET=utf8mb4"));
  }

  std::unique_ptr<orvalis::testing::TestDatabase> db_;
  PoolPtr pool_;
};

TEST_F(MysqlPoolTest, AwkwardValuesRoundTripThroughBoundParameters) {
  const std::string texts[] = {
      "it's \"quoted\" \\ and ; DROP TABLE items; --",
      std::string("nul\0inside", 10),
      "emoji \xF0\x9F\x98\x80 and \xE2\x80\xA8 separator",
      "",
      std::string(100000, 'x'),  // longer than any default buffer
  };
  int i = 0;
  for (const auto& t : texts) {
    const auto id = "t" + std::to_string(i++);
    auto put = pool_->Exec("INSERT INTO items (id, body, raw) VALUES (?, ?, ?)", {id, t, Blob{t}});
    ASSERT_TRUE(put) << put.error().detail;
    EXPECT_EQ(put->affected, 1u);
    auto row = pool_->QueryOne("SELECT body, raw, LENGTH(body) FROM items WHERE id = ?", {id});
    ASSERT_TRUE(row) << row.error().detail;
    EXPECT_EQ(row->Text(0), t);
    EXPECT_EQ(row->Text("raw"), t);
    EXPECT_EQ(row->Int64(2), static_cast<std::int64_t>(t.size()));
  }
  // The quoted text was data, not SQL.
  auto count = pool_->QueryOne("SELECT COUNT(*) FROM items");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Int64(0), 5);
}

TEST_F(MysqlPoolTest, TypedColumnsAndNulls) {
  ASSERT_TRUE(pool_->Exec(
      "INSERT INTO items (id, body, n, u, d, flag, price, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {"a", nullptr, std::int64_t{-9007199254740993}, std::uint64_t{18446744073709551615u}, 0.25,
       true, "12.50", "2024-02-29 13:14:15"}));
  auto row =
      pool_->QueryOne("SELECT body, n, u, d, flag, price, at FROM items WHERE id = ?", {"a"});
  ASSERT_TRUE(row) << row.error().detail;
  EXPECT_TRUE(row->IsNull("body"));
  EXPECT_EQ(row->Int64("n"), -9007199254740993);
  EXPECT_EQ(row->Uint64("u"), 18446744073709551615u);
  EXPECT_DOUBLE_EQ(row->Double("d"), 0.25);
  EXPECT_TRUE(row->Bool("flag"));
  EXPECT_EQ(row->Text("price"), "12.50");
  EXPECT_EQ(row->Text("at"), "2024-02-29 13:14:15");
  EXPECT_EQ(row->ColumnNames().size(), 7u);
}

TEST_F(MysqlPoolTest, ErrorsCarryTheirKind) {
  ASSERT_TRUE(pool_->Exec("INSERT INTO items (id) VALUES (?)", {"dup-secret-value"}));
  auto dup = pool_->Exec("INSERT INTO items (id) VALUES (?)", {"dup-secret-value"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, Kind::Conflict);
  EXPECT_EQ(dup.error().detail.find("dup-secret-value"), std::string::npos);  // value not echoed

  auto none = pool_->QueryOne("SELECT id FROM items WHERE id = ?", {"nope"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::NotFound);

  auto empty = pool_->Query("SELECT id FROM items WHERE id = ?", {"nope"});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto count = pool_->Exec("INSERT INTO items (id) VALUES (?)", {"a", "b"});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind, Kind::Invalid);

  auto syntax = pool_->Query("SELEC nonsense");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, Kind::Invalid);

  // The pool is still usable after all of that.
  EXPECT_TRUE(pool_->QueryOne("SELECT 1"));
}

TEST_F(MysqlPoolTest, IdListsExpandToPlaceholders) {
  for (const char* id : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(pool_->Exec("INSERT INTO items (id) VALUES (?)", {id}));
  }
  const std::vector<std::string> ids{"b", "d", "zz"};
  Params params;
  AppendParams(params, ids);
  auto rows = pool_->Query(
      "SELECT id FROM items WHERE id IN (" + Placeholders(ids.size()) + ") ORDER BY id", params);
  ASSERT_TRUE(rows) << rows.error().detail;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Text(0), "b");
  EXPECT_EQ((*rows)[1].Text("id"), "d");
}

// Rows handed over one by one read as the stored rows do, including values longer than the
// buffers of a result read row by row, and a reader that stops partway leaves its connection
// usable for the next statement.
TEST_F(MysqlPoolTest, RowsReadOneByOneMatchTheStoredRows) {
  auto one = Pool::Open(db_->DataSource(), PoolOptions{.maxOpen = 1, .maxIdle = 1});
  ASSERT_TRUE(one) << one.error();
  PoolPtr pool = *one;
  for (int i = 0; i < 300; ++i) {
    const auto letter = static_cast<char>('a' + i % 26);
    const std::string body = i % 7 == 0 ? std::string(5000 + i, letter) : "b" + std::to_string(i);
    ASSERT_TRUE(pool->Exec(
        "INSERT INTO items (id, body, n, d, flag, price, at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {"r" + std::to_string(1000 + i), body, i - 150, i / 4.0, i % 2 == 0, "3.25",
         i % 3 == 0 ? Value() : Value("2024-02-29 13:14:15")}));
  }
  const std::string sql = "SELECT id, body, n, d, flag, price, at FROM items ORDER BY id";
  auto stored = pool->Query(sql);
  ASSERT_TRUE(stored) << stored.error().detail;
  std::size_t at = 0;
  auto each = pool->QueryEach(sql, {}, [&](Row& row) {
    ASSERT_LT(at, stored->size());
    const Row& want = (*stored)[at++];
    EXPECT_EQ(row.Text(0), want.Text(0));
    EXPECT_EQ(row.TakeText(1), want.Text(1));
    EXPECT_EQ(row.Int64(2), want.Int64(2));
    EXPECT_DOUBLE_EQ(row.Double(3), want.Double(3));
    EXPECT_EQ(row.Bool(4), want.Bool(4));
    EXPECT_EQ(row.Text(5), want.Text(5));
    EXPECT_EQ(row.IsNull(6), want.IsNull(6));
    EXPECT_EQ(row.Text("at"), want.Text("at"));
  });
  ASSERT_TRUE(each) << each.error().detail;
  EXPECT_EQ(at, 300u);

  struct Stop {};
  std::size_t seen = 0;
  EXPECT_THROW((void)pool->QueryEach(sql, {}, [&](Row&) {
    if (++seen == 10) throw Stop{};
  }), Stop);
  auto next = pool->QueryOne("SELECT COUNT(*) FROM items");
  ASSERT_TRUE(next) << next.error().detail;
  EXPECT_EQ(next->Int64(0), 300);
}

// A long IN list is prepared for its run only, so that a pooled connection keeps no statement
// per list length; short statements stay prepared. A failed run of either kind leaves the
// connection usable.
TEST_F(MysqlPoolTest, LongPlaceholderListsAreClosedAfterTheirRun) {
  auto one = Pool::Open(db_->DataSource(), PoolOptions{.maxOpen = 1, .maxIdle = 1});
  ASSERT_TRUE(one) << one.error();
  PoolPtr pool = *one;
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back("p" + std::to_string(1000 + i));
  for (std::size_t i = 0; i < ids.size(); i += 100) {
    const std::vector<std::string> slice(ids.begin() + i, ids.begin() + i + 100);
    Params params;
    AppendParams(params, slice);
    ASSERT_TRUE(pool->Exec("INSERT INTO items (id) VALUES " + [&] {
      std::string rows;
      for (std::size_t k = 0; k < slice.size(); ++k) rows += k == 0 ? "(?)" : ",(?)";
      return rows;
    }(), params));
  }
  const auto closed = [&] {
    auto row = pool->QueryOne(
        "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
        "WHERE VARIABLE_NAME = 'COM_STMT_CLOSE'");
    EXPECT_TRUE(row) << row.error().detail;
    return row ? std::stoll(std::string(row->Text(0))) : -1;
  };
  const auto countIn = [&](std::size_t n, std::string_view table = "items") {
    Params params;
    AppendParams(params, std::vector<std::string>(ids.begin(), ids.begin() + n));
    return pool->QueryOne("SELECT COUNT(*) FROM " + std::string(table) + " WHERE id IN (" +
                              Placeholders(n) + ")",
                          params);
  };

  const long long before = closed();
  for (std::size_t n : {3u, 129u, 300u, 3u, 129u, 200u, 3u}) {
    auto count = countIn(n);
    ASSERT_TRUE(count) << n << ": " << count.error().detail;
    EXPECT_EQ(count->Int64(0), static_cast<std::int64_t>(n));
  }
  EXPECT_EQ(closed() - before, 4) << "the four long lists, and no short statement";

  EXPECT_FALSE(countIn(150, "missing_table"));
  EXPECT_FALSE(countIn(2, "missing_table"));
  auto after = countIn(100);
  ASSERT_TRUE(after) << after.error().detail;
  EXPECT_EQ(after->Int64(0), 100);
}

TEST_F(MysqlPoolTest, ExecMultiReportsTheErrorOfALaterStatement) {
  auto multi = Pool::Open(db_->DataSource("multiStatements=true"));
  ASSERT_TRUE(multi) << multi.error();
  ASSERT_TRUE(
      (*multi)->ExecMulti("INSERT INTO items (id) VALUES ('m1'); SELECT 1; "
                          "INSERT INTO items (id) VALUES ('m2');"));
  auto failed = (*multi)->ExecMulti(
      "INSERT INTO items (id) VALUES ('m3');\n"
      "INSERT INTO items (id) VALUES ('m1');\n"
      "INSERT INTO items (id) VALUES ('m4');");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Conflict);
  // The statements before the failing one ran; the ones after it did not.
  auto ids = pool_->Query("SELECT id FROM items ORDER BY id");
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ((*ids)[2].Text(0), "m3");
  // The connection that saw the failure is fine for the next text.
  EXPECT_TRUE((*multi)->ExecMulti("SELECT 1; SELECT 2"));

  // Without the option several statements in one text are refused by the server.
  EXPECT_FALSE(pool_->ExecMulti("SELECT 1; SELECT 2"));
}

TEST_F(MysqlPoolTest, ManyThreadsShareACappedPool) {
  auto capped = Pool::Open(db_->DataSource(), PoolOptions{4, 2});
  ASSERT_TRUE(capped);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const auto id = std::to_string(t) + "-" + std::to_string(i);
        auto put = (*capped)->Exec("INSERT INTO items (id, n) VALUES (?, ?)", {id, t * 100 + i});
        auto got = (*capped)->QueryOne("SELECT n FROM items WHERE id = ?", {id});
        if (!put || !got || got->Int64(0) != t * 100 + i) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  const auto stats = (*capped)->Stats();
  EXPECT_LE(stats.open, 4u);
  EXPECT_LE(stats.idle, 2u);
  auto count = pool_->QueryOne("SELECT COUNT(*) FROM items");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Int64(0), 32 * 20);
}

TEST_F(MysqlPoolTest, AConnectionKilledByTheServerIsReplaced) {
  auto solo = Pool::Open(db_->DataSource(), PoolOptions{1, 1});
  ASSERT_TRUE(solo);
  auto id = (*solo)->QueryOne("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  ASSERT_TRUE(pool_->Exec("KILL ?", {id->Uint64(0)}));
  // Give the server a moment to close the socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto again = (*solo)->QueryOne("SELECT CONNECTION_ID()");
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_NE(again->Uint64(0), id->Uint64(0));
}

TEST_F(MysqlPoolTest, SessionKeepsOneConnection) {
  auto s = pool_->Acquire();
  ASSERT_TRUE(s);
  auto a = s->QueryOne("SELECT CONNECTION_ID()");
  ASSERT_TRUE(s->Exec("SET @mark = ?", {"kept"}));
  auto b = s->QueryOne("SELECT CONNECTION_ID(), @mark");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Uint64(0), b->Uint64(0));
  EXPECT_EQ(b->Text(1), "kept");
}

// A change of several statements is made whole or not at all: a failed step, or one that
// throws, takes the earlier ones back with it; a transaction begun inside joins the outer one.
TEST_F(MysqlPoolTest, TransactionsCommitWholeOrRollBackWhole) {
  auto count = [&] { return pool_->QueryOne("SELECT COUNT(*) FROM items")->Int64(0); };
  auto insert = [&](const std::string& id) -> std::expected<void, StoreError> {
    auto done = pool_->Exec("INSERT INTO items (id) VALUES (?)", {id});
    if (!done) return std::unexpected(done.error());
    return {};
  };
  auto failed = pool_->InTransaction([&]() -> std::expected<void, StoreError> {
    if (auto a = insert("a"); !a) return a;
    return pool_->InTransaction([&] { return insert("a"); });  // a duplicate: fails
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Conflict);
  EXPECT_EQ(count(), 0);

  EXPECT_THROW((void)pool_->InTransaction([&]() -> std::expected<void, StoreError> {
    (void)insert("b");
    throw std::runtime_error("a caller's bug");
  }),
               std::runtime_error);
  EXPECT_EQ(count(), 0);

  std::uint64_t inside = 0, again = 0;
  auto done = pool_->InTransaction([&]() -> std::expected<void, StoreError> {
    inside = pool_->QueryOne("SELECT CONNECTION_ID()")->Uint64(0);
    if (auto c = insert("c"); !c) return c;
    // Another thread neither sees the row nor shares the connection before the commit.
    std::thread([&] {
      EXPECT_EQ(pool_->QueryOne("SELECT COUNT(*) FROM items")->Int64(0), 0);
    }).join();
    if (auto d = insert("d"); !d) return d;
    again = pool_->QueryOne("SELECT CONNECTION_ID()")->Uint64(0);
    return {};
  });
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(inside, again);
  EXPECT_EQ(count(), 2);
}

// Two transactions that lock two rows in opposite orders deadlock; the server ends one of them
// (1213), which runs again from its start: both commit, whatever the work made of the error,
// and the loser's run that saw the conflict leaves nothing. One that keeps losing ends Busy.
TEST_F(MysqlPoolTest, ATransactionThatLosesADeadlockRunsAgainFromItsStart) {
  ASSERT_TRUE(pool_->Exec("INSERT INTO items (id, n) VALUES ('x', 0), ('y', 0)"));
  std::atomic<int> runs = 0;
  std::atomic<int> bothHoldOne = 0;
  auto crosswise = [&](const char* first, const char* second) {
    return pool_->InTransaction([&]() -> std::expected<void, StoreError> {
      const bool firstRun = runs++ < 2;
      if (auto r = pool_->Exec("UPDATE items SET n = n + 1 WHERE id = ?", {first}); !r) {
        return std::unexpected(r.error());
      }
      if (firstRun) {
        ++bothHoldOne;
        while (bothHoldOne < 2) std::this_thread::yield();
      }
      // The error is swallowed on purpose: the transaction is over all the same.
      (void)pool_->Exec("UPDATE items SET n = n + 1 WHERE id = ?", {second});
      return {};
    });
  };
  std::expected<void, StoreError> a, b;
  std::thread ta([&] { a = crosswise("x", "y"); });
  std::thread tb([&] { b = crosswise("y", "x"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().detail;
  ASSERT_TRUE(b) << b.error().detail;
  EXPECT_EQ(runs, 3);
  auto sum = pool_->QueryOne("SELECT CAST(SUM(n) AS SIGNED) FROM items");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Int64(0), 4);  // two updates by each, none twice

  std::atomic<int> tries = 0;
  auto busy = pool_->InTransaction([&]() -> std::expected<void, StoreError> {
    ++tries;
    return std::unexpected(StoreError::Busy("lost again"));
  });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, Kind::Busy);
  EXPECT_EQ(tries, kBusyAttempts);
}

TEST(MysqlPingTest, PingFailsFastOnAClosedPortAndSucceedsOnTheServer) {
  auto closed = Pool::Open("u:p@tcp(127.0.0.1:1)/x");
  ASSERT_TRUE(closed);
  auto down = (*closed)->Ping(std::chrono::seconds(2));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, Kind::Unavailable);

  auto up = Pool::Open(orvalis::testing::MysqlDataSource(""));
  ASSERT_TRUE(up);
  EXPECT_TRUE((*up)->Ping(std::chrono::seconds(5)));
}
