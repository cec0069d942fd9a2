#include "platform/mysql/pool.h"
#include "platform/c_deleter.h"

#include <poll.h>

#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <bit>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace platform::mysql {
namespace {

using platform::CDeleter;
using MysqlPtr = std::unique_ptr<MYSQL, CDeleter<mysql_close>>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, CDeleter<mysql_stmt_close>>;
using ResultPtr = std::unique_ptr<MYSQL_RES, CDeleter<mysql_free_result>>;

// Statements kept prepared per connection; past this many the cache starts over, which keeps
// the server's prepared-statement count bounded.
constexpr std::size_t kStatementCacheSize = 64;
// Statements with more placeholders than this (long IN lists) are closed after their run:
// the client library holds a bind per placeholder for as long as a statement is prepared, and
// kept on every pooled connection, each list length would cost that many binds over again.
constexpr unsigned long kKeptPlaceholders = 64;
// Result buffers up to this are kept with their statement between results.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// The longest text buffer of a column of a result read row by row.
constexpr unsigned long kStreamedBufferBytes = 1024;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Errors after which the connection cannot be trusted any more.
bool isConnectionError(unsigned code) {
  switch (code) {
    case ER_SERVER_SHUTDOWN:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_CONNECTION_KILLED:
    case 4031:  // the server closed an idle connection (MySQL 8)
      return true;
    default:
      return code >= 2000 && code <= 2999;  // the client library's own errors
  }
}

orvalis::StoreError::Kind kindOf(unsigned code) {
  using Kind = orvalis::StoreError::Kind;
  switch (code) {
    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
    case ER_DUP_UNIQUE:
      return Kind::Conflict;
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
      return Kind::Unavailable;
    default:
      return isConnectionError(code) ? Kind::Unavailable : Kind::Invalid;
  }
}

// The server's duplicate-key message quotes the value, which may be a token digest or an
// address: keep only the key's name.
std::string describe(unsigned code, std::string_view message) {
  if (code == ER_DUP_ENTRY || code == ER_DUP_ENTRY_WITH_KEY_NAME) {
    const auto key = message.rfind(" for key ");
    return "mysql " + std::to_string(code) + ": duplicate entry" +
           (key == std::string_view::npos ? std::string{} : std::string(message.substr(key)));
  }
  return "mysql " + std::to_string(code) + ": " + std::string(message);
}

orvalis::StoreError makeError(unsigned code, std::string_view message) {
  return orvalis::StoreError{kindOf(code), describe(code, message)};
}

unsigned int wholeSeconds(std::chrono::milliseconds ms) {
  const auto s = (ms.count() + 999) / 1000;
  return static_cast<unsigned int>(std::max<std::int64_t>(s, 1));
}

void initLibrary() {
  static std::once_flag once;
  // mysql_init() would do this lazily, but not safely from several threads at once.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

namespace {

// Parameter binds pointing into the caller's values, which outlive the execution. Kept with
// their statement, so that a statement run again binds without allocating.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<signed char> tinies;

  void bind(const Params& params) {
    binds.assign(params.size(), MYSQL_BIND{});
    lengths.assign(params.size(), 0);
    nulls.assign(params.size(), 0);
    tinies.assign(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      bindOne(i, params[i].get());
    }
  }

  // Binds for a long list of values are not kept with their statement between runs.
  void releaseLarge() {
    if (binds.capacity() * sizeof(MYSQL_BIND) > kKeptBufferBytes) *this = ParamBinds();
  }

  void bindOne(std::size_t i, const Value::Variant& v) {
    MYSQL_BIND& b = binds[i];
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
      nulls[i] = 1;
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::int64_t*>(n);
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::uint64_t*>(u);
      b.is_unsigned = 1;
    } else if (const auto* d = std::get_if<double>(&v)) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = lengths[i] = s->size();
    } else if (const auto* flag = std::get_if<bool>(&v)) {
      tinies[i] = *flag ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &tinies[i];
    } else if (const auto* blob = std::get_if<Blob>(&v)) {
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = const_cast<char*>(blob->bytes.data());
      b.buffer_length = lengths[i] = blob->bytes.size();
    }
  }
};

enum class ColumnKind { Integer, Double, Bytes };

// Result binds sized once per result from the longest value of each column.
struct ResultBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<ColumnKind> kinds;
  std::vector<std::string> buffers;
  std::vector<std::int64_t> integers;
  std::vector<double> doubles;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;

  // Points the binds at this result's columns. Kept with the statement and used again by
  // each of its results: the vectors keep their room, text buffers only grow.
  void bind(const MYSQL_FIELD* fields, unsigned count, bool stored) {
    binds.assign(count, MYSQL_BIND{});
    kinds.resize(count);
    buffers.resize(count);
    integers.resize(count);
    doubles.resize(count);
    lengths.resize(count);
    nulls.resize(count);
    errors.resize(count);
    for (unsigned i = 0; i < count; ++i) {
      bindOne(i, fields[i], stored);
    }
  }

  // A buffer grown for a very long value is not kept for the statement's later results.
  void releaseLarge() {
    for (auto& b : buffers) {
      if (b.size() > kKeptBufferBytes) std::string().swap(b);
    }
  }

  // `stored`: the result was read whole, so each column's longest value is known; otherwise
  // a text buffer is as long as the column may be, within bounds, and a longer value is
  // fetched on its own.
  void bindOne(unsigned i, const MYSQL_FIELD& f, bool stored) {
    MYSQL_BIND& b = binds[i];
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        kinds[i] = ColumnKind::Integer;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &integers[i];
        b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0 ? 1 : 0;
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        kinds[i] = ColumnKind::Double;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      default:
        kinds[i] = ColumnKind::Bytes;
        // Dates converted to text can be longer than their binary max_length.
        if (const std::size_t need =
                stored ? std::max<unsigned long>(f.max_length, 64)
                       : std::clamp<unsigned long>(f.length, 64, kStreamedBufferBytes);
            buffers[i].size() < need) {
          buffers[i].resize(need);
        }
        b.buffer_type = f.charsetnr == 63 ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = buffers[i].data();
        b.buffer_length = buffers[i].size();
        break;
    }
  }

  Cell cell(MYSQL_STMT* stmt, unsigned i) const {
    if (nulls[i] != 0) {
      return std::monostate{};
    }
    switch (kinds[i]) {
      case ColumnKind::Integer:
        if (binds[i].is_unsigned != 0) {
          return std::bit_cast<std::uint64_t>(integers[i]);
        }
        return integers[i];
      case ColumnKind::Double:
        return doubles[i];
      case ColumnKind::Bytes:
        break;
    }
    if (lengths[i] <= buffers[i].size()) {
      return std::string(buffers[i].data(), lengths[i]);
    }
    // Longer than the buffer (a result read row by row): fetch it whole.
    std::string whole(lengths[i], '\0');
    MYSQL_BIND b{};
    unsigned long len = 0;
    b.buffer_type = binds[i].buffer_type;
    b.buffer = whole.data();
    b.buffer_length = whole.size();
    b.length = &len;
    mysql_stmt_fetch_column(stmt, &b, i, 0);
    whole.resize(std::min<unsigned long>(len, whole.size()));
    return whole;
  }
};

}  // namespace

// A prepared statement with what each of its results needs again: the column names (shared by
// the rows handed out) and the result binds.
struct Prepared {
  StmtPtr stmt;
  std::shared_ptr<const Columns> columns;
  ParamBinds params;
  ResultBinds binds;
};

// The names of the result's columns, made again only when they differ from those kept.
std::shared_ptr<const Columns> columnsOf(std::shared_ptr<const Columns> kept,
                                         const MYSQL_FIELD* fields, unsigned count) {
  const auto same = [&] {
    if (!kept || kept->names.size() != count) return false;
    for (unsigned i = 0; i < count; ++i) {
      if (kept->names[i] != std::string_view(fields[i].name, fields[i].name_length)) return false;
    }
    return true;
  };
  if (same()) return kept;
  auto columns = std::make_shared<Columns>();
  columns->names.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    columns->names.emplace_back(fields[i].name, fields[i].name_length);
  }
  return columns;
}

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
  // Stored: the whole result is read into the client first (its row count and longest values
  // are known); Streamed: rows are read from the connection as they are fetched. `onRow` gets
  // the statement, the binds and the column count of each row.
  enum class Fetch { Stored, Streamed };
  template <class OnRow>
  std::expected<void, orvalis::StoreError> fetch(Prepared& prepared, MYSQL_RES* meta, Fetch mode,
                                                 OnRow&& onRow);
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
  std::unordered_map<std::string, Prepared, StringHash, std::equal_to<>> stmts_;
  std::optional<Prepared> oneOff_;  // the statement of the current run when it is not kept
};

// Closes the current run's statement when it is not kept, however the run ends.
struct CloseOneOff {
  std::optional<Prepared>& oneOff;
  ~CloseOneOff() { oneOff.reset(); }
};

orvalis::StoreError Connection::fail(unsigned code, std::string_view message) {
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

bool Connection::looksAlive() const {
  if (mysql_get_ssl_cipher(db_.get()) != nullptr) {
    return true;  // TLS may legitimately leave records to read; the statement retry covers it
  }
  pollfd p{};
  p.fd = mysql_get_socket(db_.get());
  p.events = POLLIN;
  const int n = ::poll(&p, 1, 0);
  return n == 0;
}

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
  if (mysql_stmt_param_count(stmt.get()) > kKeptPlaceholders) {
    oneOff_.emplace(Prepared{std::move(stmt), nullptr, {}, {}});
    return &*oneOff_;
  }
  if (stmts_.size() >= kStatementCacheSize) {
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

namespace {

// Frees the statement's result however its reading ends; rows still unread of a result read
// row by row are drained, so the connection is usable for the next statement.
struct ResultRelease {
  MYSQL_STMT* stmt;
  ~ResultRelease() { mysql_stmt_free_result(stmt); }
};

}  // namespace

template <class OnRow>
std::expected<void, orvalis::StoreError> Connection::fetch(Prepared& prepared, MYSQL_RES* meta,
                                                           Fetch mode, OnRow&& onRow) {
  MYSQL_STMT* stmt = prepared.stmt.get();
  const bool stored = mode == Fetch::Stored;
  if (stored && mysql_stmt_store_result(stmt) != 0) {
    return std::unexpected(fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt)));
  }
  const ResultRelease release{stmt};
  const unsigned count = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  prepared.columns = columnsOf(std::move(prepared.columns), fields, count);
  ResultBinds& binds = prepared.binds;
  binds.bind(fields, count, stored);
  if (mysql_stmt_bind_result(stmt, binds.binds.data()) != 0) {
    return std::unexpected(fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt)));
  }
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) {
      break;
    }
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
      return std::unexpected(fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt)));
    }
    onRow(stmt, binds, count);
  }
  binds.releaseLarge();
  return {};
}

std::expected<Rows, orvalis::StoreError> Connection::fetchAll(Prepared& prepared,
                                                              MYSQL_RES* meta) {
  std::vector<Row> rows;
  auto read = fetch(prepared, meta, Fetch::Stored,
                    [&](MYSQL_STMT* stmt, const ResultBinds& binds, unsigned count) {
                      if (rows.empty()) rows.reserve(mysql_stmt_num_rows(stmt));
                      std::vector<Cell> cells;
                      cells.reserve(count);
                      for (unsigned i = 0; i < count; ++i) cells.push_back(binds.cell(stmt, i));
                      rows.emplace_back(prepared.columns, std::move(cells));
                    });
  if (!read) return std::unexpected(read.error());
  return Rows(prepared.columns, std::move(rows));
}

std::expected<void, orvalis::StoreError> Connection::fetchEach(Prepared& prepared,
                                                               MYSQL_RES* meta,
                                                               const EachRow& each) {
  // Read from the connection row by row: the result is never held whole in the client. One
  // row, refilled in place: its cells keep their room from row to row.
  Row row;
  return fetch(prepared, meta, Fetch::Streamed,
               [&](MYSQL_STMT* stmt, const ResultBinds& binds, unsigned count) {
                 if (!row.columns_) row.columns_ = prepared.columns;
                 row.cells_.clear();
                 for (unsigned i = 0; i < count; ++i) row.cells_.push_back(binds.cell(stmt, i));
                 each(row);
               });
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
  initLibrary();
  MysqlPtr db(mysql_init(nullptr));
  if (!db) {
    return std::unexpected(orvalis::StoreError::Unavailable("mysql: out of memory"));
  }
  MYSQL* h = db.get();
  mysql_options(h, MYSQL_SET_CHARSET_NAME, ds.Charset.c_str());
  const unsigned int protocol = ds.Net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_options(h, MYSQL_OPT_PROTOCOL, &protocol);
  if (ds.Timeout.count() > 0) {
    const unsigned int s = wholeSeconds(ds.Timeout);
    mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (ds.ReadTimeout.count() > 0) {
    const unsigned int s = wholeSeconds(ds.ReadTimeout);
    mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (ds.WriteTimeout.count() > 0) {
    const unsigned int s = wholeSeconds(ds.WriteTimeout);
    mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  if (ds.Tls != TlsMode::Off) {
    mysql_ssl_set(h, nullptr, nullptr, nullptr, nullptr, nullptr);
    const my_bool enforce = ds.Tls == TlsMode::Preferred ? 0 : 1;
    const my_bool verify = ds.Tls == TlsMode::Verify ? 1 : 0;
    mysql_options(h, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_options(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  const unsigned long flags = ds.MultiStatements ? CLIENT_MULTI_STATEMENTS : 0;
  const bool tcp = ds.Net != "unix";
  if (mysql_real_connect(h, tcp ? ds.Host.c_str() : nullptr, ds.User.c_str(),
                         ds.HasPassword ? ds.Password.c_str() : nullptr,
                         ds.DbName.empty() ? nullptr : ds.DbName.c_str(), tcp ? ds.Port : 0,
                         tcp ? nullptr : ds.Socket.c_str(), flags) == nullptr) {
    // Whatever went wrong, the server cannot be used through this data source now.
    return std::unexpected(
        orvalis::StoreError::Unavailable(describe(mysql_errno(h), mysql_error(h))));
  }
  return std::make_unique<Connection>(std::move(db));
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
  initLibrary();
  return std::make_shared<Pool>(Key{}, std::move(*ds), options);
}

Pool::Pool(Key, DataSource source, PoolOptions options)
    : source_(std::move(source)), options_(options), handles_(options.maxOpen, options.maxIdle) {}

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

template <class F>
auto Pool::withConnection(F&& run) -> decltype(run(std::declval<Connection&>())) {
  for (int attempt = 0;; ++attempt) {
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

std::expected<Session, orvalis::StoreError> Pool::Acquire() {
  bool reused = false;
  auto conn = take(reused);
  if (!conn) {
    return std::unexpected(conn.error());
  }
  return Session(shared_from_this(), std::move(*conn));
}

}  // namespace platform::mysql
