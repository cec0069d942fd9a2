// What the blocking pool and the non-blocking one share: the binds of a prepared statement, the
// reading of a result, the mapping of the client library's errors and the options a connection
// is opened with. Internal to platform/mysql: included by its .cpp files only.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/c_deleter.h"
#include "platform/mysql/dsn.h"
#include "platform/mysql/value.h"
#include "platform/store_error.h"

namespace platform::mysql::detail {

using MysqlPtr = std::unique_ptr<MYSQL, CDeleter<mysql_close>>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, CDeleter<mysql_stmt_close>>;
using ResultPtr = std::unique_ptr<MYSQL_RES, CDeleter<mysql_free_result>>;

// Statements kept prepared per connection; past this many the cache starts over, which keeps
// the server's prepared-statement count bounded.
inline constexpr std::size_t kStatementCacheSize = 64;
// Statements with more placeholders than this (long IN lists) are closed after their run:
// the client library holds a bind per placeholder for as long as a statement is prepared, and
// kept on every pooled connection, each list length would cost that many binds over again.
// 128 keeps the metadata read of a listing's piece of 128 records.
inline constexpr unsigned long kKeptPlaceholders = 128;
// Result buffers up to this are kept with their statement between results.
inline constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// The longest text buffer of a column of a result read row by row.
inline constexpr unsigned long kStreamedBufferBytes = 1024;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Errors after which the connection cannot be trusted any more.
bool isConnectionError(unsigned code);
orvalis::StoreError::Kind kindOf(unsigned code);
// The error text for the log; never quotes a duplicate key's value.
std::string describe(unsigned code, std::string_view message);
orvalis::StoreError makeError(unsigned code, std::string_view message);

// Once per process, before the first handle: not safe from several threads at once otherwise.
void initLibrary();

// A handle with the data source's charset, protocol, time-outs and TLS set; not connected.
std::expected<MysqlPtr, orvalis::StoreError> newHandle(const DataSource& ds);

// The arguments of mysql_real_connect (and of its non-blocking start) for a data source; they
// point into it.
struct ConnectArgs {
  const char* host;
  const char* user;
  const char* password;
  const char* db;
  unsigned port;
  const char* socket;
  unsigned long flags;
};
ConnectArgs connectArgs(const DataSource& ds);

// A failed connect: whatever went wrong, the server cannot be used through this data source now.
orvalis::StoreError connectError(MYSQL* h);

// An idle connection has nothing to read; a readable one was closed or killed by the server.
bool idleLooksAlive(MYSQL* h);

// Parameter binds pointing into the caller's values, which outlive the execution. Kept with
// their statement, so that a statement run again binds without allocating.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<signed char> tinies;

  void bind(const Params& params);
  // Binds for a long list of values are not kept with their statement between runs.
  void releaseLarge();

 private:
  void bindOne(std::size_t i, const Value::Variant& v);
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
  // each of its results: the vectors keep their room, text buffers only grow. `stored`: the
  // result was read whole, so each column's longest value is known; otherwise a text buffer
  // is as long as the column may be, within bounds, and a longer value is fetched on its own.
  void bind(const MYSQL_FIELD* fields, unsigned count, bool stored);
  // A buffer grown for a very long value is not kept for the statement's later results.
  void releaseLarge();
  Cell cell(MYSQL_STMT* stmt, unsigned i) const;

 private:
  void bindOne(unsigned i, const MYSQL_FIELD& f, bool stored);
};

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
                                         const MYSQL_FIELD* fields, unsigned count);

// Frees the statement's result however its reading ends; rows still unread of a result read
// row by row are drained, so the connection is usable for the next statement.
struct ResultRelease {
  MYSQL_STMT* stmt;
  ~ResultRelease() { mysql_stmt_free_result(stmt); }
};

// Binds the result's columns and hands each fetched row to `onRow(stmt, binds, count)`.
// `stored`: the result was read into the client first. False on failure: the error is the
// statement's.
template <class OnRow>
bool readRows(Prepared& prepared, MYSQL_RES* meta, bool stored, OnRow&& onRow) {
  MYSQL_STMT* stmt = prepared.stmt.get();
  const unsigned count = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  prepared.columns = columnsOf(std::move(prepared.columns), fields, count);
  ResultBinds& binds = prepared.binds;
  binds.bind(fields, count, stored);
  if (mysql_stmt_bind_result(stmt, binds.binds.data()) != 0) {
    return false;
  }
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) {
      break;
    }
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
      return false;
    }
    onRow(stmt, binds, count);
  }
  binds.releaseLarge();
  return true;
}

// Every row of a result already stored in the client (this reads nothing from the server).
// Empty on failure: the error is the statement's.
std::optional<Rows> readStoredRows(Prepared& prepared, MYSQL_RES* meta);

}  // namespace platform::mysql::detail
