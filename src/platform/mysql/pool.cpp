#include "platform/mysql/pool.h"

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "platform/mysql/detail/statement.h"

namespace platform::mysql {

using detail::isConnectionError;
using detail::makeError;
using detail::MysqlPtr;
using detail::ParamBinds;
using detail::Prepared;
using detail::ResultBinds;
using detail::ResultPtr;
using detail::ResultRelease;
using detail::StmtPtr;

class Connection {
 public:
  explicit Connection(MysqlPtr db) : db_(std::move(db)) {}

  std::expected<ExecResult, orvalis::StoreError> exec(std::string_view sql, const Params& params);
  std::expected<Rows, orvalis::StoreError> query(std::string_view sql, const Params& params);
  std::expected<void, orvalis::StoreError> queryEach(std::string_view sql, const Params& params,
                                                     const EachRow& each);
  std::expected<void, orvalis::StoreError> execMulti(std::string_view text);
  bool ping() { return mysql_ping(db_.get()) == 0; }
  orvalis::StoreError lastError() { return fail(mysql_errno(db_.get()), mysql_error(db_.get())); }

  // An idle connection has nothing to read; a readable one was closed or killed by the server.
  bool looksAlive() const;

  bool broken = false;
  // The last failure happened before the statement reached the server, so a retry on another
  // connection cannot run it twice.
  bool failedBeforeSend = false;

 private:
  std::expected<Prepared*, orvalis::StoreError> prepare(std::string_view sql);
  std::expected<void, orvalis::StoreError> execute(Prepared& prepared, std::string_view sql,
                                                   const Params& params);
  std::expected<Rows, orvalis::StoreError> fetchAll(Prepared& prepared, MYSQL_RES* meta);
  std::expected<void, orvalis::StoreError> fetchEach(Prepared& prepared, MYSQL_RES* meta,
                                                     const EachRow& each);
  // Runs the statement and hands its result (if it has one) to `read`.
  template <class Read>
  auto run(std::string_view sql, const Params& params, Read&& read)
      -> decltype(read(std::declval<Prepared&>(), static_cast<MYSQL_RES*>(nullptr)));
  orvalis::StoreError stmtError(MYSQL_STMT* stmt, std::string_view sql);
  orvalis::StoreError fail(unsigned code, std::string_view message);

  // Declared first so that the statements are closed before their connection.
  MysqlPtr db_;
  std::unordered_map<std::string, Prepared, detail::StringHash, std::equal_to<>> stmts_;
  std::optional<Prepared> oneOff_;  // the statement of the current run when it is not kept
};

// Closes the current run's statement when it is not kept, however the run ends.
struct CloseOneOff {
  std::optional<Prepared>& oneOff;
  ~CloseOneOff() { oneOff.reset(); }
};

orvalis::StoreError Connection::fail(unsigned code, std::string_view message) {
  if (code == 0) {
    // The statement's own error was not kept (a result cut off by the server): the
    // connection's says what ended it.
    code = mysql_errno(db_.get());
    message = mysql_error(db_.get());
  }
  if (isConnectionError(code)) {
    broken = true;
  }
  return makeError(code, message);
}

orvalis::StoreError Connection::stmtError(MYSQL_STMT* stmt, std::string_view sql) {
  auto err = fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
  // A statement left in an unknown state is not reused.
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    stmts_.erase(it);
  }
  return err;
}

bool Connection::looksAlive() const { return detail::idleLooksAlive(db_.get()); }

std::expected<Prepared*, orvalis::StoreError> Connection::prepare(std::string_view sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    return &it->second;
  }
  StmtPtr stmt(mysql_stmt_init(db_.get()));
  if (!stmt) {
    failedBeforeSend = true;
    return std::unexpected(lastError());
  }
  const my_bool updateMax = 1;
  mysql_stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    failedBeforeSend = true;
    return std::unexpected(fail(mysql_stmt_errno(stmt.get()), mysql_stmt_error(stmt.get())));
  }
  if (mysql_stmt_param_count(stmt.get()) > detail::kKeptPlaceholders) {
    oneOff_.emplace(Prepared{std::move(stmt), nullptr, {}, {}});
    return &*oneOff_;
  }
  if (stmts_.size() >= detail::kStatementCacheSize) {
    stmts_.clear();
  }
  auto [it, added] = stmts_.emplace(std::string(sql), Prepared{std::move(stmt), nullptr, {}, {}});
  return &it->second;
}


std::expected<void, orvalis::StoreError> Connection::execute(Prepared& prepared,
                                                             std::string_view sql,
                                                             const Params& params) {
  MYSQL_STMT* stmt = prepared.stmt.get();
  const auto expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return std::unexpected(orvalis::StoreError::Invalid(
        "mysql: statement has " + std::to_string(expected) + " placeholders, " +
        std::to_string(params.size()) + " values given"));
  }
  ParamBinds& binds = prepared.params;
  binds.bind(params);
  if (!params.empty() && mysql_stmt_bind_param(stmt, binds.binds.data()) != 0) {
    return std::unexpected(stmtError(stmt, sql));
  }
  const bool executed = mysql_stmt_execute(stmt) == 0;
  binds.releaseLarge();
  if (!executed) {
    return std::unexpected(stmtError(stmt, sql));
  }
  return {};
}

std::expected<Rows, orvalis::StoreError> Connection::fetchAll(Prepared& prepared,
                                                              MYSQL_RES* meta) {
  MYSQL_STMT* stmt = prepared.stmt.get();
  if (mysql_stmt_store_result(stmt) != 0) {
    return std::unexpected(fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt)));
  }
  const ResultRelease release{stmt};
  auto rows = detail::readStoredRows(prepared, meta);
  if (!rows) {
    return std::unexpected(fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt)));
  }
  return std::move(*rows);
}

std::expected<void, orvalis::StoreError> Connection::fetchEach(Prepared& prepared,
                                                               MYSQL_RES* meta,
                                                               const EachRow& each) {
  // Read from the connection row by row: the result is never held whole in the client. One
  // row, refilled in place: its cells keep their room from row to row.
  MYSQL_STMT* stmt = prepared.stmt.get();
  const ResultRelease release{stmt};
  Row row;
  const auto refill = [&](MYSQL_STMT* s, const ResultBinds& binds, unsigned count) {
    if (!row.columns_) row.columns_ = prepared.columns;
    row.cells_.clear();
    for (unsigned i = 0; i < count; ++i) row.cells_.push_back(binds.cell(s, i));
    each(row);
  };
  if (!detail::readRows(prepared, meta, false, refill)) {
    return std::unexpected(fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt)));
  }
  return {};
}

std::expected<ExecResult, orvalis::StoreError> Connection::exec(std::string_view sql,
                                                                const Params& params) {
  failedBeforeSend = false;
  const CloseOneOff closeAfter{oneOff_};
  auto prepared = prepare(sql);
  if (!prepared) {
    return std::unexpected(prepared.error());
  }
  MYSQL_STMT* stmt = (*prepared)->stmt.get();
  if (auto ok = execute(**prepared, sql, params); !ok) {
    return std::unexpected(ok.error());
  }
  if (ResultPtr meta(mysql_stmt_result_metadata(stmt)); meta) {
    // A statement that yields rows: drain them so the connection stays usable.
    mysql_stmt_store_result(stmt);
    mysql_stmt_free_result(stmt);
  }
  return ExecResult{static_cast<std::uint64_t>(mysql_stmt_affected_rows(stmt)),
                    static_cast<std::uint64_t>(mysql_stmt_insert_id(stmt))};
}

template <class Read>
auto Connection::run(std::string_view sql, const Params& params, Read&& read)
    -> decltype(read(std::declval<Prepared&>(), static_cast<MYSQL_RES*>(nullptr))) {
  failedBeforeSend = false;
  const CloseOneOff closeAfter{oneOff_};
  auto prepared = prepare(sql);
  if (!prepared) {
    return std::unexpected(prepared.error());
  }
  if (auto ok = execute(**prepared, sql, params); !ok) {
    return std::unexpected(ok.error());
  }
  ResultPtr meta(mysql_stmt_result_metadata((*prepared)->stmt.get()));
  auto result = read(**prepared, meta.get());
  if (!result) {
    if (auto it = stmts_.find(sql); it != stmts_.end()) {
      stmts_.erase(it);
    }
  }
  return result;
}

std::expected<Rows, orvalis::StoreError> Connection::query(std::string_view sql,
                                                           const Params& params) {
  return run(sql, params, [this](Prepared& prepared, MYSQL_RES* meta)
                              -> std::expected<Rows, orvalis::StoreError> {
    if (meta == nullptr) return Rows{};
    return fetchAll(prepared, meta);
  });
}

std::expected<void, orvalis::StoreError> Connection::queryEach(std::string_view sql,
                                                               const Params& params,
                                                               const EachRow& each) {
  return run(sql, params, [&](Prepared& prepared, MYSQL_RES* meta)
                              -> std::expected<void, orvalis::StoreError> {
    if (meta == nullptr) return {};
    return fetchEach(prepared, meta, each);
  });
}

std::expected<void, orvalis::StoreError> Connection::execMulti(std::string_view text) {
  failedBeforeSend = false;
  MYSQL* db = db_.get();
  if (mysql_real_query(db, text.data(), text.size()) != 0) {
    return std::unexpected(lastError());
  }
  // Every result must be read: the error of a later statement only shows when its turn comes.
  for (;;) {
    if (ResultPtr res(mysql_store_result(db)); !res && mysql_field_count(db) != 0) {
      return std::unexpected(lastError());
    }
    const int next = mysql_next_result(db);
    if (next == -1) {
      return {};
    }
    if (next > 0) {
      return std::unexpected(lastError());
    }
  }
}

namespace {

std::expected<std::unique_ptr<Connection>, orvalis::StoreError> connect(const DataSource& ds) {
  auto db = detail::newHandle(ds);
  if (!db) {
    return std::unexpected(db.error());
  }
  MYSQL* h = db->get();
  const detail::ConnectArgs a = detail::connectArgs(ds);
  if (mysql_real_connect(h, a.host, a.user, a.password, a.db, a.port, a.socket, a.flags) ==
      nullptr) {
    return std::unexpected(detail::connectError(h));
  }
  return std::make_unique<Connection>(std::move(*db));
}

}  // namespace

// ---- Session ----

Session::Session(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (pool_ && conn_) {
      pool_->give(std::move(conn_));
    }
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}
Session::~Session() {
  if (pool_ && conn_) {
    pool_->give(std::move(conn_));
  }
}

std::expected<ExecResult, orvalis::StoreError> Session::Exec(std::string_view sql,
                                                             const Params& params) {
  return conn_->exec(sql, params);
}
std::expected<Rows, orvalis::StoreError> Session::Query(std::string_view sql,
                                                        const Params& params) {
  return conn_->query(sql, params);
}
std::expected<Row, orvalis::StoreError> Session::QueryOne(std::string_view sql,
                                                          const Params& params) {
  auto rows = conn_->query(sql, params);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  if (rows->empty()) {
    return std::unexpected(orvalis::StoreError::NotFound("mysql: the query returned no rows"));
  }
  return (*rows)[0];
}
std::expected<void, orvalis::StoreError> Session::ExecMulti(std::string_view text) {
  return conn_->execMulti(text);
}

// ---- Pool ----

std::expected<std::shared_ptr<Pool>, std::string> Pool::Open(std::string_view dataSource,
                                                             PoolOptions options) {
  auto ds = ParseDataSource(dataSource);
  if (!ds) {
    return std::unexpected(ds.error());
  }
  detail::initLibrary();
  return std::make_shared<Pool>(Key{}, std::move(*ds), options);
}

// Enough for the request workers kept while idle.
constexpr std::size_t kKeptWhileIdle = 4;

Pool::Pool(Key, DataSource source, PoolOptions options)
    : source_(std::move(source)),
      options_(options),
      handles_(options.maxOpen, options.maxIdle),
      idleRelease_([this] { handles_.DropIdle(kKeptWhileIdle); }) {}

Pool::~Pool() {
  Close();
}

void Pool::Close() { handles_.Close(); }

PoolStats Pool::Stats() const {
  const auto [open, idle] = handles_.Counts();
  return PoolStats{open, idle};
}

std::expected<std::unique_ptr<Connection>, orvalis::StoreError> Pool::take(bool& reused) {
  return handles_.Take([this] { return connect(source_); }, reused,
                       orvalis::StoreError::Unavailable("mysql: pool is closed"));
}

void Pool::give(std::unique_ptr<Connection> conn) { handles_.Give(std::move(conn)); }

namespace {

// The transaction this thread runs, when it runs one: statements of its pool go on its
// connection.
struct ActiveTransaction {
  const Pool* pool = nullptr;
  Connection* conn = nullptr;
  // A statement of it was answered Busy: the server has rolled it back (or will not commit
  // it), whatever the work makes of the error, so the rest is not sent and it runs again.
  bool busy = false;
  std::string busyDetail;  // the conflict's own error, for the log
};
thread_local ActiveTransaction activeTransaction;

bool isBusy(const orvalis::StoreError& e) { return e.kind == orvalis::StoreError::Kind::Busy; }

// A short random pause before the next attempt, longer each time, so that two transactions
// that conflicted do not meet again at once.
void pauseBeforeRetry(int attempt) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const int base = kBusyPauseMs << std::min(attempt, 4);
  std::uniform_int_distribution<int> pick(base, 2 * base);
  std::this_thread::sleep_for(std::chrono::milliseconds(pick(random)));
}

}  // namespace

template <class F>
auto Pool::withConnection(F&& run) -> decltype(run(std::declval<Connection&>())) {
  if (activeTransaction.pool == this) {
    // Inside a transaction nothing is retried elsewhere: its earlier statements are on this
    // connection only. After a conflict the whole transaction runs again.
    using Result = decltype(run(std::declval<Connection&>()));
    if (activeTransaction.busy) {
      return Result(std::unexpect, orvalis::StoreError::Busy("mysql: transaction ended"));
    }
    auto result = run(*activeTransaction.conn);
    if (!result && isBusy(result.error()) && !activeTransaction.busy) {
      activeTransaction.busy = true;
      activeTransaction.busyDetail = result.error().detail;
    }
    return result;
  }
  for (int attempt = 0, busyAttempt = 0;; ++attempt) {
    bool reused = false;
    auto conn = take(reused);
    if (!conn) {
      return std::unexpected(conn.error());
    }
    // A caller's row reader that throws leaves the connection in a state we do not know:
    // it is closed, and its place in the pool freed.
    struct GiveBack {
      Pool& pool;
      std::unique_ptr<Connection>& conn;
      int unwinding = std::uncaught_exceptions();
      ~GiveBack() {
        if (conn && std::uncaught_exceptions() > unwinding) {
          conn->broken = true;
          pool.give(std::move(conn));
        }
      }
    } onThrow{*this, *conn};
    auto result = run(**conn);
    // A pooled connection found dead before the statement left is replaced once; a statement
    // that may have reached the server is never repeated.
    const bool retry =
        !result && reused && attempt == 0 && (*conn)->broken && (*conn)->failedBeforeSend;
    give(std::move(*conn));
    // A statement of its own that lost a conflict was rolled back whole: it runs again.
    if (!result && isBusy(result.error()) && busyAttempt + 1 < kBusyAttempts) {
      pauseBeforeRetry(busyAttempt++);
      continue;
    }
    if (!retry) {
      return result;
    }
  }
}

std::expected<void, orvalis::StoreError> Pool::Ping(std::chrono::milliseconds timeout) {
  DataSource ds = source_;
  ds.Timeout = ds.ReadTimeout = ds.WriteTimeout = timeout;
  auto conn = connect(ds);
  if (!conn) {
    return std::unexpected(conn.error());
  }
  if (!(*conn)->ping()) {
    return std::unexpected((*conn)->lastError());
  }
  return {};
}

std::expected<ExecResult, orvalis::StoreError> Pool::Exec(std::string_view sql,
                                                          const Params& params) {
  return withConnection([&](Connection& c) { return c.exec(sql, params); });
}

std::expected<Rows, orvalis::StoreError> Pool::Query(std::string_view sql, const Params& params) {
  return withConnection([&](Connection& c) { return c.query(sql, params); });
}

std::expected<void, orvalis::StoreError> Pool::QueryEach(std::string_view sql,
                                                         const Params& params,
                                                         const EachRow& each) {
  return withConnection([&](Connection& c) { return c.queryEach(sql, params, each); });
}

std::expected<Row, orvalis::StoreError> Pool::QueryOne(std::string_view sql, const Params& params) {
  auto rows = Query(sql, params);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  if (rows->empty()) {
    return std::unexpected(orvalis::StoreError::NotFound("mysql: the query returned no rows"));
  }
  return (*rows)[0];
}

std::expected<void, orvalis::StoreError> Pool::ExecMulti(std::string_view text) {
  return withConnection([&](Connection& c) { return c.execMulti(text); });
}

std::expected<void, orvalis::StoreError> Pool::InTransaction(const TransactionWork& work) {
  if (activeTransaction.pool == this) {
    return work();
  }
  for (int attempt = 0;; ++attempt) {
    auto done = runTransaction(work);
    if (done || !isBusy(done.error()) || attempt + 1 >= kBusyAttempts) return done;
    pauseBeforeRetry(attempt);
  }
}

std::expected<void, orvalis::StoreError> Pool::runTransaction(const TransactionWork& work) {
  bool reused = false;
  auto conn = take(reused);
  if (!conn) {
    return std::unexpected(conn.error());
  }
  // Whatever happens, the connection goes back with no transaction open and the thread's
  // statements go through the pool again; an unfinished one is rolled back first.
  struct Scope {
    Pool& pool;
    std::unique_ptr<Connection>& conn;
    bool open = false;
    ~Scope() {
      activeTransaction = {};
      if (open && !conn->execMulti("ROLLBACK")) conn->broken = true;
      pool.give(std::move(conn));
    }
  } scope{*this, *conn};
  if (auto begun = (*conn)->execMulti("START TRANSACTION"); !begun) {
    return begun;
  }
  scope.open = true;
  activeTransaction = {this, conn->get(), false, {}};
  auto done = work();
  const bool busy = activeTransaction.busy;
  std::string busyDetail = std::move(activeTransaction.busyDetail);
  activeTransaction = {};
  if (busy) {
    return std::unexpected(orvalis::StoreError::Busy(std::move(busyDetail)));
  }
  if (!done) {
    return done;  // rolled back by the scope
  }
  auto committed = (*conn)->execMulti("COMMIT");
  scope.open = !committed;
  return committed;
}

bool Pool::InTransactionNow() const { return activeTransaction.pool == this; }

std::expected<Session, orvalis::StoreError> Pool::Acquire() {
  bool reused = false;
  auto conn = take(reused);
  if (!conn) {
    return std::unexpected(conn.error());
  }
  return Session(shared_from_this(), std::move(*conn));
}

}  // namespace platform::mysql
