// A thread-safe pool of MySQL connections. Each statement runs on a connection of its own,
// prepared with bound parameters; connections open on demand up to a cap (callers past the
// cap wait, they never fail for lack of one), a few stay idle, and a connection that the
// server dropped is discarded and replaced on next use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle_pool.h"
#include "platform/memory/allocator.h"
#include "platform/mysql/dsn.h"
#include "platform/mysql/value.h"
#include "platform/store_error.h"

namespace platform::mysql {

// How often a transaction or statement that lost a conflict is run in all, and the first
// pause before it runs again (doubled each time up to 16 times as long, picked at random up to
// twice that): under a second in all.
inline constexpr int kBusyAttempts = 8;
inline constexpr int kBusyPauseMs = 5;

struct PoolOptions {
  std::size_t maxOpen = 64;  // connections at once; 0 for no cap
  std::size_t maxIdle = 16;  // connections kept open while unused
};

struct PoolStats {
  std::size_t open = 0;
  std::size_t idle = 0;
};

class Connection;  // one client handle with its prepared statements
class Pool;

// Called once per row of a result, in order. The row is reused for the next one: take what is
// kept out of it.
using EachRow = std::function<void(Row& row)>;

// One connection held for a sequence of statements (for work that needs the same session,
// such as a named lock). Returns the connection to its pool when destroyed.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  std::expected<ExecResult, orvalis::StoreError> Exec(std::string_view sql,
                                                      const Params& params = {});
  std::expected<Rows, orvalis::StoreError> Query(std::string_view sql, const Params& params = {});
  // The first row; a result without rows is StoreError::Kind::NotFound.
  std::expected<Row, orvalis::StoreError> QueryOne(std::string_view sql, const Params& params = {});
  std::expected<void, orvalis::StoreError> ExecMulti(std::string_view text);

 private:
  friend class Pool;
  Session(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
  struct Key {};

 public:
  // Parses the data source; connects nothing. The error is the parse error (safe to log).
  static std::expected<std::shared_ptr<Pool>, std::string> Open(std::string_view dataSource,
                                                                PoolOptions options = {});

  Pool(Key, DataSource source, PoolOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Reaches the server on a fresh connection whose connect, read and write time-outs are
  // `timeout`, so a server that accepts but never answers cannot hold the caller longer.
  std::expected<void, orvalis::StoreError> Ping(std::chrono::milliseconds timeout);

  // Runs one prepared statement. Duplicate keys are Kind::Conflict, a lost or unreachable
  // server Kind::Unavailable, other statement errors Kind::Invalid.
  std::expected<ExecResult, orvalis::StoreError> Exec(std::string_view sql,
                                                      const Params& params = {});
  std::expected<Rows, orvalis::StoreError> Query(std::string_view sql, const Params& params = {});
  // The same, handing each row to `each` as it comes from the server instead of keeping them
  // all: for long results that become records at once. The connection stays busy until the
  // last row, so `each` does no more than take the row.
  std::expected<void, orvalis::StoreError> QueryEach(std::string_view sql, const Params& params,
                                                     const EachRow& each);
  // The first row; a result without rows is Kind::NotFound.
  std::expected<Row, orvalis::StoreError> QueryOne(std::string_view sql, const Params& params = {});

  // Runs a text of several statements (the data source needs multiStatements=true for more
  // than one) and reads every result, so the error of a later statement is reported too.
  std::expected<void, orvalis::StoreError> ExecMulti(std::string_view text);

  std::expected<Session, orvalis::StoreError> Acquire();

  // What a transaction runs: its statements go through this pool's calls as usual.
  using TransactionWork = std::function<std::expected<void, orvalis::StoreError>()>;
  // Runs `work` as one transaction: every statement this thread sends through the pool while
  // it runs goes on one connection between START TRANSACTION and COMMIT, so that a change
  // spanning several statements is made whole or not at all (a failure or a throw rolls back;
  // a crash leaves nothing half-made). A transaction begun inside one joins it. Statements
  // sent from other threads are not part of it. One that loses a conflict (a deadlock, a lock
  // wait time-out, a cluster's certification, also at COMMIT) is rolled back and run again
  // from its start, a few times after short random pauses, so `work` must be safe to repeat;
  // when they are spent the error is Kind::Busy. Statements outside a transaction that lose a
  // conflict are repeated the same way.
  std::expected<void, orvalis::StoreError> InTransaction(const TransactionWork& work);
  // Whether this thread runs a transaction of this pool now.
  bool InTransactionNow() const;

  // Closes the idle connections; later calls fail and busy connections close when returned.
  void Close();

  const DataSource& Source() const { return source_; }
  PoolStats Stats() const;

 private:
  friend class Session;
  std::expected<std::unique_ptr<Connection>, orvalis::StoreError> take(bool& reused);
  void give(std::unique_ptr<Connection> conn);
  template <class F>
  auto withConnection(F&& run) -> decltype(run(std::declval<Connection&>()));
  std::expected<void, orvalis::StoreError> runTransaction(const TransactionWork& work);

  const DataSource source_;
  const PoolOptions options_;
  HandlePool<Connection> handles_;
  // Each idle connection holds its prepared statements; past a few, they close once the
  // process is idle. Last: unregistered before the handles go.
  platform::memory::IdleRelease idleRelease_;
};

using PoolPtr = std::shared_ptr<Pool>;

}  // namespace platform::mysql
