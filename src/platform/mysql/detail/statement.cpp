/*
 * Helpers for the connection code: client handles are made and configured from a DataSource,
 * server error codes become store-error kinds with log-safe text, idle connections are probed
 * before reuse, and values are moved through MYSQL_BIND arrays. ParamBinds::bind runs before each
 * execute and points into the caller's Params, and releaseLarge trims it afterwards.
 * ResultBinds::bind sizes column buffers from the result's fields, and cell reads one bound column
 * after a fetch. readStoredRows builds Rows from a stored result by passing a per-row callback to
 * readRows.
 */
#include "platform/mysql/detail/statement.h"

#include <poll.h>

#include <mysqld_error.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace platform::mysql::detail {
namespace {

// Rounds up to whole seconds, never below 1: 1500 ms gives (1500+999)/1000 = 2, and 1 ms gives 1
// rather than a zero that would mean no time-out.
unsigned int wholeSeconds(std::chrono::milliseconds ms) {
  const auto s = (ms.count() + 999) / 1000;
  return static_cast<unsigned int>(std::max<std::int64_t>(s, 1));
}

// Applied to a fresh handle before connecting. A zero time-out skips its option, so the library
// default stays in effect.
void setOptions(MYSQL* h, const DataSource& ds) {
  mysql_options(h, MYSQL_SET_CHARSET_NAME, ds.Charset.c_str());
  // Any Net other than "unix" connects over TCP.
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
  // Preferred tries TLS without enforcing it, Verify enforces it and checks the server
  // certificate, and any other non-Off mode enforces TLS without that check. The null arguments
  // give no client key, certificate or CA files.
  if (ds.Tls != TlsMode::Off) {
    mysql_ssl_set(h, nullptr, nullptr, nullptr, nullptr, nullptr);
    const my_bool enforce = ds.Tls == TlsMode::Preferred ? 0 : 1;
    const my_bool verify = ds.Tls == TlsMode::Verify ? 1 : 0;
    mysql_options(h, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_options(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
}

}  // namespace

// A true result makes AsyncConnection::fail mark the connection broken, so the pool drops it and
// may retry the job on a fresh one.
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

// Duplicate keys become Conflict and lock waits or deadlocks become Busy. Interrupted, timed-out
// or refused statements and lost connections become Unavailable, and every other code becomes
// Invalid.
orvalis::StoreError::Kind kindOf(unsigned code) {
  using Kind = orvalis::StoreError::Kind;
  switch (code) {
    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
    case ER_DUP_UNIQUE:
      return Kind::Conflict;
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:  // also a cluster node's certification conflict, at COMMIT
      return Kind::Busy;
    case ER_UNKNOWN_COM_ERROR:  // a cluster node out of its cluster accepts no statement
    case ER_QUERY_INTERRUPTED:
    case ER_STATEMENT_TIMEOUT:
      return Kind::Unavailable;
    default:
      return isConnectionError(code) ? Kind::Unavailable : Kind::Invalid;
  }
}

// The server's duplicate-key message quotes the value, which may be a token digest or an
// address: keep only the key's name.
std::string describe(unsigned code, std::string_view message) {
  // rfind takes the last " for key ", so a quoted value that contains those words is still cut.
  // For example, "Duplicate entry 'a' for key 'k'" becomes "mysql <code>: duplicate entry for key
  // 'k'". With no such text, only "duplicate entry" remains.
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

void initLibrary() {
  static std::once_flag once;
  // mysql_init() would do this lazily, but not safely from several threads at once.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The handle comes back configured but not connected; the caller chooses a blocking or
// non-blocking connect.
std::expected<MysqlPtr, orvalis::StoreError> newHandle(const DataSource& ds) {
  initLibrary();
  MysqlPtr db(mysql_init(nullptr));
  if (!db) {
    return std::unexpected(orvalis::StoreError::Unavailable("mysql: out of memory"));
  }
  setOptions(db.get(), ds);
  return db;
}

// The pointers point into ds's strings, so ds must outlive the connect call. A unix source gets a
// null host, port 0 and the socket path. An empty DbName selects no database, and a null password
// means none was given, which differs from an empty one.
ConnectArgs connectArgs(const DataSource& ds) {
  const bool tcp = ds.Net != "unix";
  return ConnectArgs{
      .host = tcp ? ds.Host.c_str() : nullptr,
      .user = ds.User.c_str(),
      .password = ds.HasPassword ? ds.Password.c_str() : nullptr,
      .db = ds.DbName.empty() ? nullptr : ds.DbName.c_str(),
      .port = tcp ? ds.Port : 0,
      .socket = tcp ? nullptr : ds.Socket.c_str(),
      .flags = ds.MultiStatements ? CLIENT_MULTI_STATEMENTS : 0UL,
  };
}

orvalis::StoreError connectError(MYSQL* h) {
  return orvalis::StoreError::Unavailable(describe(mysql_errno(h), mysql_error(h)));
}

// A zero-timeout poll, meaning no wait. An idle connection should have nothing to read, so
// readable data, a hang-up or a poll error (any n other than 0) count as dead.
bool idleLooksAlive(MYSQL* h) {
  if (mysql_get_ssl_cipher(h) != nullptr) {
    return true;  // TLS may legitimately leave records to read; the statement retry covers it
  }
  pollfd p{};
  p.fd = mysql_get_socket(h);
  p.events = POLLIN;
  const int n = ::poll(&p, 1, 0);
  return n == 0;
}

// ---- ParamBinds ----

void ParamBinds::bind(const Params& params) {
  // Rebuilt on every execution. The binds point into the values of params and into lengths, nulls
  // and tinies, so neither params nor these vectors may change until the execute has returned.
  binds.assign(params.size(), MYSQL_BIND{});
  lengths.assign(params.size(), 0);
  nulls.assign(params.size(), 0);
  tinies.assign(params.size(), 0);
  for (std::size_t i = 0; i < params.size(); ++i) {
    bindOne(i, params[i].get());
  }
}

// Keeps the arrays for the next execution unless their capacity grew past kKeptBufferBytes.
void ParamBinds::releaseLarge() {
  if (binds.capacity() * sizeof(MYSQL_BIND) > kKeptBufferBytes) *this = ParamBinds();
}

void ParamBinds::bindOne(std::size_t i, const Value::Variant& v) {
  MYSQL_BIND& b = binds[i];
  b.length = &lengths[i];
  b.is_null = &nulls[i];
  // A bool is copied into tinies as 0 or 1, because a TINY buffer must hold a one-byte integer.
  // Strings and blobs are bound in place, with their sizes as lengths.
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

// ---- ResultBinds ----

void ResultBinds::bind(const MYSQL_FIELD* fields, unsigned count, bool stored) {
  // binds is reset, but the other vectors only resize, so earlier column buffers keep their size
  // and are reused.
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

// Only byte buffers past kKeptBufferBytes are freed. Smaller ones stay for the next result.
void ResultBinds::releaseLarge() {
  for (auto& b : buffers) {
    if (b.size() > kKeptBufferBytes) std::string().swap(b);
  }
}

void ResultBinds::bindOne(unsigned i, const MYSQL_FIELD& f, bool stored) {
  MYSQL_BIND& b = binds[i];
  b.length = &lengths[i];
  b.is_null = &nulls[i];
  b.error = &errors[i];
  switch (f.type) {
    // Every integer type is read as 64 bits. The unsigned flag lets cell reinterpret the bits.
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
    // A stored result uses the longest value of the column, at least 64 bytes. A streamed one uses
    // the declared length clamped to 64..kStreamedBufferBytes and may need cell's refetch.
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

// NULL is checked first, since the other buffers then hold nothing meaningful.
Cell ResultBinds::cell(MYSQL_STMT* stmt, unsigned i) const {
  if (nulls[i] != 0) {
    return std::monostate{};
  }
  switch (kinds[i]) {
    case ColumnKind::Integer:
      // bit_cast keeps the bits, so an UNSIGNED BIGINT read as -1 becomes 18446744073709551615.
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
  // Never grows past the allocated length, even if the fetch reports more.
  whole.resize(std::min<unsigned long>(len, whole.size()));
  return whole;
}

// ---- Results ----

std::shared_ptr<const Columns> columnsOf(std::shared_ptr<const Columns> kept,
                                         const MYSQL_FIELD* fields, unsigned count) {
  // Rows of repeated executions share one Columns object while the names match in count and order;
  // otherwise a new one is built.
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

std::optional<Rows> readStoredRows(Prepared& prepared, MYSQL_RES* meta) {
  std::vector<Row> rows;
  const auto keep = [&](MYSQL_STMT* stmt, const ResultBinds& binds, unsigned count) {
    // Reserves once, on the first row, from the stored row count.
    if (rows.empty()) rows.reserve(mysql_stmt_num_rows(stmt));
    std::vector<Cell> cells;
    cells.reserve(count);
    for (unsigned i = 0; i < count; ++i) cells.push_back(binds.cell(stmt, i));
    rows.emplace_back(prepared.columns, std::move(cells));
  };
  // A read failure gives nullopt, and the caller takes the error text from the statement.
  if (!readRows(prepared, meta, true, keep)) return std::nullopt;
  return Rows(prepared.columns, std::move(rows));
}

}  // namespace platform::mysql::detail
