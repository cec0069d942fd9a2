// The client library's non-blocking calls (*_start, then *_cont until done), resumed by asio
// when the connection's socket or the library's time-out is ready, so that a loop thread never
// waits on the server. A loop's connections and queue live on that loop's thread alone, which
// is why nothing here takes a lock. Handlers hold weak references only: when a loop ends, its
// state goes with the connections and the callbacks still waiting, and no handler runs later.
#include "platform/mysql/async_pool.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mysql.h>

#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/loop/loop.h"
#include "platform/mysql/detail/statement.h"

namespace platform::mysql {
namespace {

namespace net = boost::asio;
using Result = std::expected<Rows, orvalis::StoreError>;

struct Job {
  std::string sql;
  Params params;
  AsyncPool::RowsDone done;
  bool retried = false;
};

// The library's socket as asio sees it: released, never closed, since the library owns it.
struct WatchedSocket {
  net::posix::stream_descriptor sd;
  ~WatchedSocket() { release(); }
  void release() {
    if (sd.is_open()) sd.release();
  }
};

class LoopPool;

// One connection and its prepared statements, running one job at a time. Each step of a job is
// one library call that drive() resumes until it returns; the job's end goes to the owner,
// which decides what runs next.
class AsyncConnection : public std::enable_shared_from_this<AsyncConnection> {
 public:
  AsyncConnection(LoopPool& owner, net::io_context& ctx, const DataSource& source)
      : owner_(owner), source_(source), socket_{net::posix::stream_descriptor(ctx)},
        timer_(ctx) {}
  AsyncConnection(const AsyncConnection&) = delete;
  AsyncConnection& operator=(const AsyncConnection&) = delete;

  // Runs the job, connecting first when needed. Its end may come inside this call.
  void Run(Job job);

  bool Busy() const { return job_.has_value(); }
  bool Broken() const { return broken_; }
  // The job that just ended found this connection, opened before it, dead before its statement
  // could run: a fresh connection may try it again.
  bool MayRetry() const { return broken_ && reused_ && failedBeforeSend_; }
  bool LooksAlive() const { return detail::idleLooksAlive(db_.get()); }

 private:
  // Continues the call in progress with the events that happened; the next wait status, 0 once
  // the call has returned.
  using Resume = std::move_only_function<int(int events)>;
  using Next = std::move_only_function<void()>;

  void drive(int status, Resume resume, Next next);
  void wait(int status);
  void onReady(std::uint64_t id, int events);
  bool watchSocket();

  void connect();
  void onConnected();
  void prepare();
  void onPrepared();
  void execute();
  void onExecuted();
  void store();
  void onStored();
  void finish(Result result);
  orvalis::StoreError fail(unsigned code, std::string_view message);
  orvalis::StoreError stmtFailure();

  LoopPool& owner_;
  const DataSource& source_;  // the owner's: outlives every connection of it
  std::optional<Job> job_;
  // Declared before the connection, so destroyed after it: closing the connection first means
  // no statement close ever talks to a server left in the middle of a call (a loop that ends
  // mid-query); a statement of a closed connection only frees its memory.
  std::unordered_map<std::string, detail::Prepared, detail::StringHash, std::equal_to<>> stmts_;
  std::optional<detail::Prepared> oneOff_;  // the current statement when it is not kept
  detail::StmtPtr preparing_;
  detail::MysqlPtr db_;
  detail::ResultPtr meta_;
  WatchedSocket socket_;
  net::steady_timer timer_;
  Resume resume_;
  Next next_;
  detail::Prepared* prepared_ = nullptr;  // the current job's statement
  std::uint64_t waitId_ = 0;              // tells the current wait's handlers from stale ones
  MYSQL* connectRet_ = nullptr;
  int ret_ = 0;
  bool connecting_ = false;
  bool connected_ = false;
  bool broken_ = false;
  bool reused_ = false;
  bool failedBeforeSend_ = false;
};

// A loop's connections and the queries waiting for one, in order.
// Connections past kKeptIdle close once the loop has run no query for kIdleClose: each holds
// its prepared statements, and a burst leaves a loop with all it opened.
class LoopPool : public std::enable_shared_from_this<LoopPool> {
 public:
  static constexpr std::size_t kKeptIdle = 1;
  static constexpr std::chrono::seconds kIdleClose{2};

  LoopPool(net::io_context& ctx, std::shared_ptr<const DataSource> source, std::size_t cap)
      : ctx_(ctx), source_(std::move(source)), cap_(cap), idleTimer_(ctx) {}

  // Queued now, started from the loop: never inside the caller's call.
  void Submit(Job job);
  void Finished(const std::shared_ptr<AsyncConnection>& conn, Job job, Result result);

 private:
  void schedulePump();
  void pump();
  std::shared_ptr<AsyncConnection> freeConnection();
  void watchIdle();
  void closeIdle();

  net::io_context& ctx_;
  const std::shared_ptr<const DataSource> source_;
  const std::size_t cap_;
  std::vector<std::shared_ptr<AsyncConnection>> conns_;
  std::deque<Job> waiting_;
  bool pumpPosted_ = false;
  bool pumping_ = false;
  net::steady_timer idleTimer_;
  bool idleWatched_ = false;
  std::chrono::steady_clock::time_point lastRun_;
};

// ---- AsyncConnection ----

void AsyncConnection::Run(Job job) {
  job_ = std::move(job);
  reused_ = connected_;
  failedBeforeSend_ = false;
  if (!connected_) {
    return connect();
  }
  prepare();
}

void AsyncConnection::drive(int status, Resume resume, Next next) {
  if (status == 0) {
    return next();
  }
  resume_ = std::move(resume);
  next_ = std::move(next);
  wait(status);
}

// Points asio at the library's socket. While connecting, the library may close its socket and
// open another (the next address of a name), possibly under the same number, which asio would
// not notice: each wait of a connect assigns the socket afresh.
bool AsyncConnection::watchSocket() {
  const int fd = mysql_get_socket(db_.get());
  if (!connecting_ && socket_.sd.is_open() && socket_.sd.native_handle() == fd) {
    return true;
  }
  socket_.release();
  boost::system::error_code ec;
  socket_.sd.assign(fd, ec);
  return !ec;
}

void AsyncConnection::wait(int status) {
  if ((status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) != 0 &&
      !watchSocket()) {
    broken_ = true;
    return finish(std::unexpected(
        orvalis::StoreError::Unavailable("mysql: cannot watch the connection's socket")));
  }
  const std::uint64_t id = ++waitId_;
  const auto on = [self = weak_from_this(), id](int events) {
    return [self, id, events](const boost::system::error_code& ec) {
      if (ec == net::error::operation_aborted) return;
      if (auto conn = self.lock()) conn->onReady(id, events);
    };
  };
  using Wait = net::posix::descriptor_base::wait_type;
  if ((status & MYSQL_WAIT_READ) != 0) {
    socket_.sd.async_wait(Wait::wait_read, on(MYSQL_WAIT_READ));
  }
  if ((status & MYSQL_WAIT_WRITE) != 0) {
    socket_.sd.async_wait(Wait::wait_write, on(MYSQL_WAIT_WRITE));
  }
  if ((status & MYSQL_WAIT_EXCEPT) != 0) {
    socket_.sd.async_wait(Wait::wait_error, on(MYSQL_WAIT_EXCEPT));
  }
  if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
    timer_.expires_after(std::chrono::milliseconds(mysql_get_timeout_value_ms(db_.get())));
    timer_.async_wait(on(MYSQL_WAIT_TIMEOUT));
  }
}

void AsyncConnection::onReady(std::uint64_t id, int events) {
  if (id != waitId_) {
    return;  // another wait of the same step came first
  }
  ++waitId_;
  boost::system::error_code ignored;
  socket_.sd.cancel(ignored);
  timer_.cancel();
  if (const int status = resume_(events); status != 0) {
    return wait(status);
  }
  resume_ = nullptr;
  std::exchange(next_, nullptr)();
}

void AsyncConnection::connect() {
  auto handle = detail::newHandle(source_);
  if (!handle) {
    broken_ = true;
    return finish(std::unexpected(handle.error()));
  }
  db_ = std::move(*handle);
  if (mysql_options(db_.get(), MYSQL_OPT_NONBLOCK, nullptr) != 0) {
    broken_ = true;
    return finish(std::unexpected(orvalis::StoreError::Unavailable("mysql: out of memory")));
  }
  connecting_ = true;
  const detail::ConnectArgs a = detail::connectArgs(source_);
  drive(mysql_real_connect_start(&connectRet_, db_.get(), a.host, a.user, a.password, a.db,
                                 a.port, a.socket, a.flags),
        [this](int events) { return mysql_real_connect_cont(&connectRet_, db_.get(), events); },
        [this] { onConnected(); });
}

void AsyncConnection::onConnected() {
  connecting_ = false;
  // The socket of the connection may not be the last one waited on: the next wait looks again.
  socket_.release();
  if (connectRet_ == nullptr) {
    broken_ = true;
    return finish(std::unexpected(detail::connectError(db_.get())));
  }
  connected_ = true;
  prepare();
}

void AsyncConnection::prepare() {
  const std::string& sql = job_->sql;
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    prepared_ = &it->second;
    return execute();
  }
  preparing_.reset(mysql_stmt_init(db_.get()));
  if (!preparing_) {
    failedBeforeSend_ = true;
    return finish(std::unexpected(fail(mysql_errno(db_.get()), mysql_error(db_.get()))));
  }
  const my_bool updateMax = 1;
  mysql_stmt_attr_set(preparing_.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
  drive(mysql_stmt_prepare_start(&ret_, preparing_.get(), sql.data(), sql.size()),
        [this](int events) { return mysql_stmt_prepare_cont(&ret_, preparing_.get(), events); },
        [this] { onPrepared(); });
}

void AsyncConnection::onPrepared() {
  detail::StmtPtr stmt = std::move(preparing_);
  if (ret_ != 0) {
    // Nothing of the statement ran: safe to try again elsewhere.
    failedBeforeSend_ = true;
    auto err = fail(mysql_stmt_errno(stmt.get()), mysql_stmt_error(stmt.get()));
    stmt.reset();
    return finish(std::unexpected(std::move(err)));
  }
  if (mysql_stmt_param_count(stmt.get()) > detail::kKeptPlaceholders) {
    prepared_ = &oneOff_.emplace(detail::Prepared{std::move(stmt), nullptr, {}, {}});
  } else {
    if (stmts_.size() >= detail::kStatementCacheSize) {
      stmts_.clear();
    }
    prepared_ = &stmts_.emplace(job_->sql, detail::Prepared{std::move(stmt), nullptr, {}, {}})
                     .first->second;
  }
  execute();
}

void AsyncConnection::execute() {
  MYSQL_STMT* stmt = prepared_->stmt.get();
  const Params& params = job_->params;
  if (const auto expected = mysql_stmt_param_count(stmt); expected != params.size()) {
    return finish(std::unexpected(orvalis::StoreError::Invalid(
        "mysql: statement has " + std::to_string(expected) + " placeholders, " +
        std::to_string(params.size()) + " values given")));
  }
  detail::ParamBinds& binds = prepared_->params;
  binds.bind(params);
  if (!params.empty() && mysql_stmt_bind_param(stmt, binds.binds.data()) != 0) {
    return finish(std::unexpected(stmtFailure()));
  }
  drive(mysql_stmt_execute_start(&ret_, stmt),
        [this, stmt](int events) { return mysql_stmt_execute_cont(&ret_, stmt, events); },
        [this] { onExecuted(); });
}

void AsyncConnection::onExecuted() {
  prepared_->params.releaseLarge();
  if (ret_ != 0) {
    return finish(std::unexpected(stmtFailure()));
  }
  store();
}

void AsyncConnection::store() {
  MYSQL_STMT* stmt = prepared_->stmt.get();
  meta_.reset(mysql_stmt_result_metadata(stmt));
  if (!meta_) {
    return finish(Rows{});
  }
  drive(mysql_stmt_store_result_start(&ret_, stmt),
        [this, stmt](int events) { return mysql_stmt_store_result_cont(&ret_, stmt, events); },
        [this] { onStored(); });
}

void AsyncConnection::onStored() {
  MYSQL_STMT* stmt = prepared_->stmt.get();
  Result result = [&]() -> Result {
    const detail::ResultPtr meta = std::move(meta_);
    if (ret_ != 0) {
      return std::unexpected(fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt)));
    }
    const detail::ResultRelease release{stmt};
    auto rows = detail::readStoredRows(*prepared_, meta.get());
    if (!rows) {
      return std::unexpected(fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt)));
    }
    return std::move(*rows);
  }();
  if (!result) {
    stmts_.erase(job_->sql);
  }
  finish(std::move(result));
}

// Marks the connection broken on errors after which it cannot be trusted.
orvalis::StoreError AsyncConnection::fail(unsigned code, std::string_view message) {
  if (detail::isConnectionError(code)) {
    broken_ = true;
  }
  return detail::makeError(code, message);
}

// The current statement's error; a statement left in an unknown state is not reused.
orvalis::StoreError AsyncConnection::stmtFailure() {
  MYSQL_STMT* stmt = prepared_->stmt.get();
  auto err = fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
  prepared_ = nullptr;
  stmts_.erase(job_->sql);
  return err;
}

void AsyncConnection::finish(Result result) {
  prepared_ = nullptr;
  if (broken_) {
    // The library may have closed its socket already; a broken connection is dropped, and
    // its statements go after it.
    socket_.release();
  } else {
    oneOff_.reset();
  }
  Job job = std::move(*job_);
  job_.reset();
  owner_.Finished(shared_from_this(), std::move(job), std::move(result));
}

// ---- LoopPool ----

void LoopPool::Submit(Job job) {
  waiting_.push_back(std::move(job));
  schedulePump();
}

void LoopPool::schedulePump() {
  if (pumpPosted_) {
    return;
  }
  pumpPosted_ = true;
  net::post(ctx_, [self = weak_from_this()] {
    if (auto pool = self.lock()) {
      pool->pumpPosted_ = false;
      pool->pump();
    }
  });
}

void LoopPool::Finished(const std::shared_ptr<AsyncConnection>& conn, Job job, Result result) {
  const bool retry = !result && !job.retried && conn->MayRetry();
  if (conn->Broken()) {
    std::erase(conns_, conn);
  }
  if (retry) {
    job.retried = true;
    waiting_.push_front(std::move(job));
    return pump();
  }
  try {
    job.done(std::move(result));
  } catch (...) {
    schedulePump();  // the queue goes on without the callback that threw
    throw;
  }
  pump();
}

void LoopPool::pump() {
  if (pumping_) {
    return;  // a job that ended inside the pump below: that pump goes on with the queue
  }
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  };
  pumping_ = true;
  const Reset reset{pumping_};  // a callback that throws leaves the pool able to pump again
  while (!waiting_.empty()) {
    auto conn = freeConnection();
    if (!conn) {
      return;
    }
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    lastRun_ = std::chrono::steady_clock::now();
    conn->Run(std::move(job));
  }
  watchIdle();
}

// One timer at a time, armed while the loop holds more than it keeps; under load it fires
// every kIdleClose and finds the loop busy.
void LoopPool::watchIdle() {
  if (idleWatched_ || conns_.size() <= kKeptIdle) return;
  idleWatched_ = true;
  idleTimer_.expires_at(lastRun_ + kIdleClose);
  idleTimer_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
    auto pool = self.lock();
    if (ec || !pool) return;
    pool->idleWatched_ = false;
    pool->closeIdle();
  });
}

void LoopPool::closeIdle() {
  if (waiting_.empty() && std::chrono::steady_clock::now() - lastRun_ >= kIdleClose) {
    std::size_t kept = 0;
    std::erase_if(conns_, [&kept](const std::shared_ptr<AsyncConnection>& c) {
      if (c->Busy()) return false;
      return ++kept > kKeptIdle;
    });
  }
  watchIdle();
}

// An idle connection, else a new one within the cap. Every idle connection is checked before
// its reuse: one poll, against a round trip to the server, turns a connection the server closed
// meanwhile (a restart, KILL, its idle time-out) into a fresh one instead of a failed query.
std::shared_ptr<AsyncConnection> LoopPool::freeConnection() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->Busy()) {
      ++it;
    } else if ((*it)->LooksAlive()) {
      return *it;
    } else {
      it = conns_.erase(it);
    }
  }
  if (cap_ != 0 && conns_.size() >= cap_) {
    return nullptr;
  }
  return conns_.emplace_back(std::make_shared<AsyncConnection>(*this, ctx_, *source_));
}

}  // namespace

// ---- AsyncPool ----

std::expected<std::shared_ptr<AsyncPool>, std::string> AsyncPool::Open(
    std::string_view dataSource, AsyncPoolOptions options) {
  auto ds = ParseDataSource(dataSource);
  if (!ds) {
    return std::unexpected(ds.error());
  }
  detail::initLibrary();
  return std::make_shared<AsyncPool>(Key{}, std::move(*ds), options);
}

AsyncPool::AsyncPool(Key, DataSource source, AsyncPoolOptions options)
    : source_(std::make_shared<const DataSource>(std::move(source))),
      options_(options),
      key_(loop::NewKey()) {}

void AsyncPool::Query(std::string sql, Params params, RowsDone done) {
  net::io_context* ctx = loop::Current();
  if (ctx == nullptr) {
    done(std::unexpected(orvalis::StoreError::Unavailable("mysql: no I/O loop on this thread")));
    return;
  }
  const auto pool = loop::Local<LoopPool>(key_, [&] {
    return std::make_shared<LoopPool>(*ctx, source_, options_.perLoop);
  });
  pool->Submit(Job{std::move(sql), std::move(params), std::move(done)});
}

}  // namespace platform::mysql
