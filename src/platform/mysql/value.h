// Values bound to statement parameters and the rows that queries give back. Plain types only:
// nothing of the client library shows here.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::mysql {

class Connection;

// Bytes bound as a binary value rather than text.
struct Blob {
  std::string bytes;
};

// One bound parameter: null, a signed or unsigned integer, a double, text, a boolean or bytes.
class Value {
 public:
  using Variant =
      std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, bool, Blob>;

  Value() = default;        // null
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(std::nullopt_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::signed_integral T>
  Value(T n) : v_(static_cast<std::int64_t>(n)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T n) : v_(static_cast<std::uint64_t>(n)) {}  // NOLINT
  Value(double d) : v_(d) {}                                                          // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                                          // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                                   // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT: never let a literal become a bool
  Value(Blob b) : v_(std::move(b)) {}           // NOLINT
  template <class T>
  Value(const std::optional<T>& o) {  // NOLINT
    if (o) {
      *this = Value(*o);
    }
  }

  const Variant& get() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Variant v_;
};

using Params = std::vector<Value>;

// A result cell: null, an integer column, a floating column or the bytes of any other column
// (text, blobs, decimals, dates as the server writes them).
using Cell = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string>;

struct Columns {
  std::vector<std::string> names;
  // Index of a column by name: exact match first, then without regard to ASCII case.
  std::optional<std::size_t> Find(std::string_view name) const;
};

// One row with typed access by column index or name. A column that is out of range or not in
// the result reads as null. Conversions are lenient: Text of an integer is its digits, Int64
// of a text parses it, Bool is true for a non-zero number or the texts "1" and "true".
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const Columns> columns, std::vector<Cell> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}

  std::size_t Size() const { return cells_.size(); }
  const Cell& At(std::size_t i) const;
  const Cell& At(std::string_view name) const;

  bool IsNull(std::size_t i) const;
  std::string Text(std::size_t i) const;
  // Text, with the bytes of a text cell moved out of the row (the cell is left empty): for
  // scans that turn each row into a record once, without copying every string.
  std::string TakeText(std::size_t i);
  std::int64_t Int64(std::size_t i) const;
  std::uint64_t Uint64(std::size_t i) const;
  double Double(std::size_t i) const;
  bool Bool(std::size_t i) const;

  bool IsNull(std::string_view name) const;
  std::string Text(std::string_view name) const;
  std::int64_t Int64(std::string_view name) const;
  std::uint64_t Uint64(std::string_view name) const;
  double Double(std::string_view name) const;
  bool Bool(std::string_view name) const;

  const std::vector<std::string>& ColumnNames() const;

 private:
  friend class Connection;  // refills one row per fetched row of a result
  std::shared_ptr<const Columns> columns_;
  std::vector<Cell> cells_;
};

// Every row of a result, read in full before the statement's connection goes back to the pool.
class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<const Columns> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }
  auto begin() { return rows_.begin(); }
  auto end() { return rows_.end(); }
  const std::vector<std::string>& ColumnNames() const;

 private:
  std::shared_ptr<const Columns> columns_;
  std::vector<Row> rows_;
};

struct ExecResult {
  std::uint64_t affected = 0;
  std::uint64_t lastInsertId = 0;
};

// "?, ?, ?" for n placeholders ("" for 0). A caller with an empty list runs no query at all.
std::string Placeholders(std::size_t n);

// Appends one parameter per element of a list, for the placeholders above.
template <class Range>
void AppendParams(Params& params, const Range& values) {
  for (const auto& v : values) {
    params.emplace_back(v);
  }
}

}  // namespace platform::mysql
