// The non-blocking MySQL pool against the test server, on loops made by the tests: its rows are
// the blocking pool's, queries past the cap wait their turn, errors keep their kinds, a
// connection the server killed is replaced, and a loop that ends takes its queries with it.
#include <dirent.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop/loop.h"
#include "platform/mysql/async_pool.h"
#include "platform/mysql/pool.h"
#include "support/services.h"
#include "support/silent_peer.h"

using namespace platform::mysql;
using orvalis::StoreError;
using Kind = orvalis::StoreError::Kind;
using Answer = std::expected<Rows, StoreError>;
namespace net = boost::asio;

namespace {

// Makes a loop on this thread, runs `start` on it, then the loop until no work is left: by then
// every query started has answered. The bound only keeps a fault from hanging the suite.
void RunLoop(const std::function<void(net::io_context&)>& start) {
  net::io_context ctx;
  platform::loop::Scope scope(ctx);
  net::post(ctx, [&] { start(ctx); });
  ctx.run_for(std::chrono::seconds(60));
}

// Query, checking that the answer never comes inside the call that asked for it.
void Ask(AsyncPool& pool, std::string sql, Params params,
         std::move_only_function<void(Answer)> then) {
  auto inside = std::make_shared<bool>(true);
  pool.Query(std::move(sql), std::move(params),
             [inside, then = std::move(then)](Answer answer) mutable {
               EXPECT_FALSE(*inside) << "answered inside Query";
               then(std::move(answer));
             });
  *inside = false;
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace

class MysqlAsyncPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<orvalis::testing::TestDatabase>();
    sync_ = db_->Pool();
    ASSERT_TRUE(sync_->Exec(
        "CREATE TABLE people (id INT PRIMARY KEY, name MEDIUMTEXT, nick VARCHAR(32) NULL, "
        "photo VARBINARY(64), born BIGINT UNSIGNED) DEFAULT CHARSET=utf8mb4"));
  }

  AsyncPoolPtr open(AsyncPoolOptions options = {}) {
    auto pool = AsyncPool::Open(db_->DataSource(), options);
    EXPECT_TRUE(pool) << pool.error();
    return pool ? *pool : nullptr;
  }

  std::unique_ptr<orvalis::testing::TestDatabase> db_;
  PoolPtr sync_;
};

// Every cell, column name and row count is what the blocking pool reads for the same statement:
// nulls, integers (one past the signed range), bytes with a NUL in them, a text longer than any
// default buffer, an empty result and an aggregate with a bound value.
TEST_F(MysqlAsyncPoolTest, RowsAndCellsMatchTheBlockingPool) {
  const std::string photo("\x89PNG\0\r\n\xff", 8);
  auto put = sync_->Exec("INSERT INTO people VALUES (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)",
                         {1, "Ana \xF0\x9F\x98\x80", nullptr, Blob{photo},
                          std::uint64_t{18446744073709551615u}, 2, std::string(100000, 'n'),
                          "bo", Blob{""}, 0});
  ASSERT_TRUE(put) << put.error().detail;
  const struct {
    std::string sql;
    Params params;
  } cases[] = {
      {"SELECT id, name, nick, photo, born FROM people WHERE id >= ? ORDER BY id", {0}},
      {"SELECT name, photo FROM people WHERE id = ?", {1}},
      {"SELECT id FROM people WHERE nick = ?", {"nobody"}},
      {"SELECT COUNT(*) AS n, MAX(LENGTH(name)) AS longest, ? AS echo FROM people",
       {std::string("x\0y", 3)}},
  };
  auto pool = open();
  std::vector<Answer> answers(std::size(cases));
  RunLoop([&](net::io_context&) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      Ask(*pool, cases[i].sql, cases[i].params, [&, i](Answer a) { answers[i] = std::move(a); });
    }
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sql);
    auto want = sync_->Query(cases[i].sql, cases[i].params);
    ASSERT_TRUE(want) << want.error().detail;
    ASSERT_TRUE(answers[i]) << answers[i].error().detail;
    const Rows& got = *answers[i];
    EXPECT_EQ(got.ColumnNames(), want->ColumnNames());
    ASSERT_EQ(got.size(), want->size());
    for (std::size_t r = 0; r < got.size(); ++r) {
      ASSERT_EQ(got[r].Size(), (*want)[r].Size());
      for (std::size_t c = 0; c < got[r].Size(); ++c) {
        EXPECT_EQ(got[r].At(c), (*want)[r].At(c)) << "row " << r << ", column " << c;
      }
    }
  }
  EXPECT_TRUE((*answers[0])[0].IsNull("nick"));
  EXPECT_EQ((*answers[1])[0].Text("photo"), photo);
}

// More queries than connections, half of them asked from the answers of the others: each one
// gets its own row, the loop never opens more than its cap, and with one connection the queries
// run in the order they were asked.
TEST_F(MysqlAsyncPoolTest, QueriesPastTheCapWaitTheirTurn) {
  const struct {
    std::size_t perLoop;
    int first;  // asked at once; each answer asks one more
  } cases[] = {{1, 5}, {2, 10}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.perLoop);
    auto pool = open({.perLoop = tc.perLoop});
    std::vector<int> order;
    std::set<std::uint64_t> connections;
    int failures = 0;
    std::function<void(int)> ask = [&](int n) {
      // Two statement texts, so both the prepared and the cached path serve.
      const std::string sql = n % 2 == 0 ? "SELECT ? AS n, CONNECTION_ID() AS conn"
                                          : "SELECT ? + 0 AS n, CONNECTION_ID() AS conn";
      Ask(*pool, sql, {n}, [&, n](Answer a) {
        const Rows rows = a.value_or(Rows{});
        if (rows.size() != 1 || rows[0].Int64("n") != n) {
          ++failures;
          return;
        }
        order.push_back(n);
        connections.insert(rows[0].Uint64("conn"));
        if (n < tc.first) ask(n + tc.first);
      });
    };
    RunLoop([&](net::io_context&) {
      for (int n = 0; n < tc.first; ++n) ask(n);
    });
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(2 * tc.first));
    EXPECT_LE(connections.size(), tc.perLoop);
    if (tc.perLoop == 1) {
      std::vector<int> asked;
      for (int n = 0; n < tc.first; ++n) asked.push_back(n);
      for (int n = 0; n < tc.first; ++n) asked.push_back(n + tc.first);
      EXPECT_EQ(order, asked);
    }
  }
}

// One pool used from two loop threads at once: each loop keeps connections of its own.
TEST_F(MysqlAsyncPoolTest, EachLoopKeepsItsOwnConnections) {
  auto pool = open({.perLoop = 1});
  std::set<std::uint64_t> seen[2];
  int failures[2] = {0, 0};
  const auto runOne = [&](int t) {
    RunLoop([&, t](net::io_context&) {
      for (int i = 0; i < 10; ++i) {
        Ask(*pool, "SELECT CONNECTION_ID()", {}, [&, t](Answer a) {
          const Rows rows = a.value_or(Rows{});
          if (rows.size() != 1) {
            ++failures[t];
            return;
          }
          seen[t].insert(rows[0].Uint64(0));
        });
      }
    });
  };
  std::thread other(runOne, 1);
  runOne(0);
  other.join();
  EXPECT_EQ(failures[0] + failures[1], 0);
  ASSERT_EQ(seen[0].size(), 1u);
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_NE(*seen[0].begin(), *seen[1].begin());
}

// Statement errors answer Kind::Invalid and leave the connection as it was: on one connection,
// the queries after them run on the same server session.
TEST_F(MysqlAsyncPoolTest, StatementErrorsAnswerInvalidAndKeepTheConnection) {
  const struct {
    std::string sql;
    Params params;
  } bad[] = {
      {"SELEC nonsense", {}},
      {"SELECT missing FROM people WHERE id = ?", {1}},
      {"SELECT id FROM people WHERE id = ?", {1, 2}},  // one value too many
      {"SELECT ?", {}},
  };
  auto pool = open({.perLoop = 1});
  std::vector<Answer> answers;
  RunLoop([&](net::io_context&) {
    const auto keep = [&](Answer a) { answers.push_back(std::move(a)); };
    Ask(*pool, "SELECT CONNECTION_ID()", {}, keep);
    for (const auto& b : bad) Ask(*pool, b.sql, b.params, keep);
    Ask(*pool, "SELECT CONNECTION_ID()", {}, keep);
  });
  ASSERT_EQ(answers.size(), std::size(bad) + 2);
  ASSERT_TRUE(answers.front()) << answers.front().error().detail;
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    const Answer& a = answers[i + 1];
    ASSERT_FALSE(a) << bad[i].sql;
    EXPECT_EQ(a.error().kind, Kind::Invalid) << bad[i].sql << ": " << a.error().detail;
  }
  ASSERT_TRUE(answers.back()) << answers.back().error().detail;
  EXPECT_EQ(answers.back()->begin()->Uint64(0), answers.front()->begin()->Uint64(0));
}

// The server kills the loop's only connection between two queries; the next query still
// succeeds, on a new connection, whether its statement was prepared on the dead connection or
// not (a prepare that fails for a dead connection is tried again on a fresh one).
TEST_F(MysqlAsyncPoolTest, AConnectionKilledByTheServerIsReplaced) {
  const std::string first = "SELECT CONNECTION_ID()";
  const auto killThenAsk = [&](const std::string& next) {
    SCOPED_TRACE(next);
    auto pool = open({.perLoop = 1});
    std::vector<Answer> answers;
    RunLoop([&](net::io_context&) {
      Ask(*pool, first, {}, [&](Answer a) {
        ASSERT_TRUE(a) << a.error().detail;
        // Blocking on the loop thread is fine here: nothing else runs on this loop meanwhile.
        ASSERT_TRUE(sync_->Exec("KILL ?", {a->begin()->Uint64(0)}));
        answers.push_back(std::move(a));
        Ask(*pool, next, {}, [&](Answer b) { answers.push_back(std::move(b)); });
      });
    });
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[1]) << answers[1].error().detail;
    EXPECT_NE(answers[1]->begin()->Uint64(0), answers[0]->begin()->Uint64(0));
  };
  killThenAsk(first);
  killThenAsk("SELECT CONNECTION_ID() + 0");
}

// A port nobody listens on, and a peer that takes the connection but never greets (found out
// by the connect time-out): each query answers Kind::Unavailable, the next one too.
TEST_F(MysqlAsyncPoolTest, AnUnreachableServerAnswersUnavailable) {
  orvalis::testing::SilentPeer silent;
  ASSERT_NE(silent.Port(), 0);
  const std::string sources[] = {
      "u:p@tcp(127.0.0.1:1)/x",
      "u:p@tcp(127.0.0.1:" + std::to_string(silent.Port()) + ")/x?timeout=1s",
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source);
    auto pool = AsyncPool::Open(source, {.perLoop = 1});
    ASSERT_TRUE(pool) << pool.error();
    std::vector<Answer> answers;
    RunLoop([&](net::io_context&) {
      for (int i = 0; i < 2; ++i) {
        Ask(**pool, "SELECT 1", {}, [&](Answer a) { answers.push_back(std::move(a)); });
      }
    });
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& a : answers) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().kind, Kind::Unavailable) << a.error().detail;
    }
  }
}

TEST_F(MysqlAsyncPoolTest, OffALoopThreadTheAnswerComesAtOnce) {
  auto pool = open();
  std::optional<Answer> answer;
  pool->Query("SELECT 1", {}, [&](Answer a) { answer = std::move(a); });
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().kind, Kind::Unavailable);
}

// A loop that ends while its queries wait (one in the middle of a connect, one in the middle of a
// statement, others queued behind them) drops their callbacks uncalled and leaves no descriptor
// open.
TEST_F(MysqlAsyncPoolTest, ALoopThatEndsDropsItsQueriesUncalled) {
  orvalis::testing::SilentPeer silent;
  ASSERT_NE(silent.Port(), 0);
  auto stalled = AsyncPool::Open("u:p@tcp(127.0.0.1:" + std::to_string(silent.Port()) + ")/x",
                                 {.perLoop = 1});
  ASSERT_TRUE(stalled) << stalled.error();
  auto server = open({.perLoop = 1});
  const std::size_t before = OpenDescriptors();
  int called = 0;
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = alive;
  RunLoop([&](net::io_context& ctx) {
    for (int i = 0; i < 3; ++i) {
      Ask(**stalled, "SELECT 1", {}, [&, alive](Answer) { ++called; });
    }
    Ask(*server, "SELECT 1", {}, [&, alive](Answer warm) {
      ASSERT_TRUE(warm) << warm.error().detail;
      // The next turn of the loop starts them; the turn after ends the loop, long before the
      // server could answer SLEEP(1).
      Ask(*server, "SELECT SLEEP(1)", {}, [&, alive](Answer) { ++called; });
      Ask(*server, "SELECT 2", {}, [&, alive](Answer) { ++called; });
      net::post(ctx, [&ctx] { net::post(ctx, [&ctx] { ctx.stop(); }); });
    });
  });
  alive.reset();
  EXPECT_EQ(called, 0);
  EXPECT_TRUE(watch.expired()) << "a callback outlived its loop";
  EXPECT_EQ(OpenDescriptors(), before);
}
