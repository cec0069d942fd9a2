/*
 * Turns result cells into typed values. A Row finds a column by index, or by name through its
 * shared Columns, and reads a static null cell when the column is missing. It then visits the cell
 * with one converter per target type, so a getter never fails: a null or unparsable input reads as
 * zero, false or an empty string. Placeholders builds the "?" list that goes with AppendParams.
 */
#include "platform/mysql/value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace platform::mysql {
namespace {

// Handed out by reference for every missing column, so it lives as a file static and outlives
// every Row.
const Cell kNullCell{};
const std::vector<std::string> kNoColumns{};

// ASCII-only folding: bytes outside A-Z compare as they are, so non-ASCII letters match only
// exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// The leading number of a text ("12.00" of a DECIMAL column gives 12 as an integer); 0 when
// the text does not start with one.
template <class T>
T parseNumber(const std::string& s) {
  T out{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  (void)ptr;
  // from_chars stops at the first byte it cannot use, so "12.00" read as int64 gives 12. A leading
  // space or "+", "-5" read as unsigned, or an out-of-range number fails and gives 0.
  return ec == std::errc{} ? out : T{};
}

struct ToText {
  std::string operator()(std::monostate) const { return {}; }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(std::uint64_t v) const { return std::to_string(v); }
  std::string operator()(double v) const {
    char buf[64];
    // Writes the shortest text that reads back as the same double, so 0.1 gives "0.1".
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc{} ? std::string(buf, ptr) : std::string{};
  }
  std::string operator()(const std::string& v) const { return v; }
};

struct ToInt64 {
  std::int64_t operator()(std::monostate) const { return 0; }
  std::int64_t operator()(std::int64_t v) const { return v; }
  std::int64_t operator()(std::uint64_t v) const {
    // Values above the int64 maximum clamp to it instead of wrapping: 2^63 reads as
    // 9223372036854775807.
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  std::int64_t operator()(double v) const {
    if (!std::isfinite(v)) {
      return 0;
    }
    return static_cast<std::int64_t>(v);
  }
  std::int64_t operator()(const std::string& v) const { return parseNumber<std::int64_t>(v); }
};

struct ToUint64 {
  std::uint64_t operator()(std::monostate) const { return 0; }
  std::uint64_t operator()(std::int64_t v) const {
    // A negative reads as 0 instead of as its wrapped unsigned value.
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  std::uint64_t operator()(std::uint64_t v) const { return v; }
  std::uint64_t operator()(double v) const {
    // NaN, the infinities, zero and negatives read as 0; other values truncate toward zero, so 0.7
    // also gives 0.
    return std::isfinite(v) && v > 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  std::uint64_t operator()(const std::string& v) const { return parseNumber<std::uint64_t>(v); }
};

struct ToDouble {
  double operator()(std::monostate) const { return 0; }
  double operator()(std::int64_t v) const { return static_cast<double>(v); }
  double operator()(std::uint64_t v) const { return static_cast<double>(v); }
  double operator()(double v) const { return v; }
  double operator()(const std::string& v) const { return parseNumber<double>(v); }
};

struct ToBool {
  bool operator()(std::monostate) const { return false; }
  bool operator()(std::int64_t v) const { return v != 0; }
  bool operator()(std::uint64_t v) const { return v != 0; }
  bool operator()(double v) const { return v != 0; }
  bool operator()(const std::string& v) const {
    // The text "1", "true" in any ASCII case, or a text that starts with a non-zero integer is
    // true. "2x" is true; "0.5" is false because its integer prefix is 0; "yes" is false.
    return v == "1" || equalFold(v, "true") || (!v.empty() && parseNumber<std::int64_t>(v) != 0);
  }
};

}  // namespace

// Two passes let an exact match win over an earlier column that differs only in case. With names
// {"ID", "id"}, Find("id") gives 1 and Find("Id") gives 0.
std::optional<std::size_t> Columns::Find(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return i;
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (equalFold(names[i], name)) {
      return i;
    }
  }
  return std::nullopt;
}

const Cell& Row::At(std::size_t i) const {
  // An index out of range reads as null instead of throwing.
  return i < cells_.size() ? cells_[i] : kNullCell;
}

const Cell& Row::At(std::string_view name) const {
  // A default-made Row has no columns, so every name reads as null.
  if (!columns_) {
    return kNullCell;
  }
  const auto i = columns_->Find(name);
  return i ? At(*i) : kNullCell;
}

bool Row::IsNull(std::size_t i) const {
  return std::holds_alternative<std::monostate>(At(i));
}
std::string Row::Text(std::size_t i) const {
  return std::visit(ToText{}, At(i));
}
std::string Row::TakeText(std::size_t i) {
  // Only a string cell is moved out. Other cells, and indices out of range, go through Text, which
  // converts without touching the row.
  if (i < cells_.size()) {
    if (auto* text = std::get_if<std::string>(&cells_[i])) return std::move(*text);
  }
  return Text(i);
}
std::int64_t Row::Int64(std::size_t i) const {
  return std::visit(ToInt64{}, At(i));
}
std::uint64_t Row::Uint64(std::size_t i) const {
  return std::visit(ToUint64{}, At(i));
}
double Row::Double(std::size_t i) const {
  return std::visit(ToDouble{}, At(i));
}
bool Row::Bool(std::size_t i) const {
  return std::visit(ToBool{}, At(i));
}

bool Row::IsNull(std::string_view n) const {
  return std::holds_alternative<std::monostate>(At(n));
}
std::string Row::Text(std::string_view n) const {
  return std::visit(ToText{}, At(n));
}
std::int64_t Row::Int64(std::string_view n) const {
  return std::visit(ToInt64{}, At(n));
}
std::uint64_t Row::Uint64(std::string_view n) const {
  return std::visit(ToUint64{}, At(n));
}
double Row::Double(std::string_view n) const {
  return std::visit(ToDouble{}, At(n));
}
bool Row::Bool(std::string_view n) const {
  return std::visit(ToBool{}, At(n));
}

const std::vector<std::string>& Row::ColumnNames() const {
  // Returns a static empty list, since the result is a reference and cannot be a temporary.
  return columns_ ? columns_->names : kNoColumns;
}

const std::vector<std::string>& Rows::ColumnNames() const {
  return columns_ ? columns_->names : kNoColumns;
}

std::string Placeholders(std::size_t n) {
  std::string out;
  // Three bytes per placeholder covers the ", ?" each one adds; an n of 0 gives an empty string.
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    out += i == 0 ? "?" : ", ?";
  }
  return out;
}

}  // namespace platform::mysql
