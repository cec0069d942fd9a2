/*
 * The reads of FieldReader: each finds its key through FindKey (exact, then ignoring ASCII case),
 * treats a missing key and a null alike as nothing to read, and converts through a take overload.
 * A failed conversion records the first error as a message naming the value's JSON kind, the
 * dotted path of the field and the wanted type. Once an error is kept under OnError::Stop, find
 * returns nullptr, so every later read does nothing. Nested objects get a child reader with a
 * longer path, and the child's first error is copied back.
 */
#include "platform/json/field_reader.h"

#include <limits>

#include "platform/json/json_writer.h"

namespace platform::json {
namespace {

// A uint64 above the int64 maximum (2^63, say) counts as not whole, so it fails as "integer"
// instead of wrapping to a negative number; a double such as 3.0 is refused as well.
bool isWhole(const boost::json::value& v) {
  return v.is_int64() ||
         (v.is_uint64() &&
          v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  // Reached only by a kind outside the enumerators; keeps every path returning a name.
  return "value";
}

const boost::json::value* FieldReader::find(std::string_view key) const {
  if (obj_ == nullptr || (!error_.empty() && onError_ == OnError::Stop)) {
    return nullptr;
  }
  const auto* v = FindKey(*obj_, key);
  // A null is reported as absent, so it never reaches take, never records an error, and the field
  // keeps its value.
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

void FieldReader::fail(std::string_view key, std::string_view want, const boost::json::value& got) {
  if (!error_.empty()) {
    return;  // the first error is the one reported
  }
  error_ = "json: cannot read ";
  error_ += KindName(got);
  error_ += " into field \"";
  if (!path_.empty()) {
    error_ += path_ + ".";
  }
  error_ += key;
  error_ += "\" of type ";
  error_ += want;
}

bool FieldReader::take(std::string_view key, const boost::json::value& v, std::string& out) {
  if (!v.is_string()) {
    fail(key, "string", v);
    return false;
  }
  out = std::string(v.get_string());
  return true;
}

bool FieldReader::take(std::string_view key, const boost::json::value& v, bool& out) {
  if (!v.is_bool()) {
    fail(key, "bool", v);
    return false;
  }
  out = v.get_bool();
  return true;
}

bool FieldReader::take(std::string_view key, const boost::json::value& v, std::int64_t& out) {
  if (!isWhole(v)) {
    fail(key, "integer", v);
    return false;
  }
  // The cast cannot wrap: isWhole already capped a uint64 at the int64 maximum.
  out = v.is_int64() ? v.get_int64() : static_cast<std::int64_t>(v.get_uint64());
  return true;
}

template <class T>
void FieldReader::readInto(std::string_view key, T& out) {
  if (const auto* v = find(key)) {
    take(key, *v, out);
  }
}

template <class T>
void FieldReader::readInto(std::string_view key, std::optional<T>& out) {
  if (const auto* v = find(key)) {
    // Converted into a temporary so a failed read leaves the optional as it was, possibly empty.
    T value{};
    if (take(key, *v, value)) {
      out = std::move(value);
    }
  }
}

void FieldReader::Text(std::string_view key, std::string& out) { readInto(key, out); }
void FieldReader::Text(std::string_view key, std::optional<std::string>& out) { readInto(key, out); }
void FieldReader::Bool(std::string_view key, bool& out) { readInto(key, out); }
void FieldReader::Bool(std::string_view key, std::optional<bool>& out) { readInto(key, out); }
void FieldReader::Int(std::string_view key, std::int64_t& out) { readInto(key, out); }
void FieldReader::Int(std::string_view key, std::optional<std::int64_t>& out) { readInto(key, out); }

// Goes through the int64 conversion, then checks the range: 3000000000 passes as int64 but fails
// as "int", with "number" as its kind; out stays untouched on failure.
void FieldReader::Int(std::string_view key, int& out) {
  const auto* v = find(key);
  std::int64_t wide = 0;
  if (v == nullptr || !take(key, *v, wide)) {
    return;
  }
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return fail(key, "int", *v);
  }
  out = static_cast<int>(wide);
}

void FieldReader::Texts(std::string_view key, std::vector<std::string>& out) {
  const auto* v = find(key);
  if (v == nullptr) {
    return;
  }
  if (!v->is_array()) {
    return fail(key, "list of strings", *v);
  }
  // Gathered apart so a bad element leaves out unchanged: ["a", null] gives {"a", ""}, while ["a",
  // 1] records the error against the number.
  std::vector<std::string> items;
  items.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.emplace_back(item.get_string());
    } else {
      return fail(key, "list of strings", item);
    }
  }
  out = std::move(items);
}

void FieldReader::Object(std::string_view key, const std::function<void(FieldReader&)>& read) {
  const auto* v = find(key);
  if (v == nullptr) {
    return;
  }
  if (!v->is_object()) {
    return fail(key, "object", *v);
  }
  // The path grows by key: "a" at the top, then "a.b" one level down; the child keeps the same
  // error rule.
  FieldReader nested(v->get_object(),
                     path_.empty() ? std::string(key) : path_ + "." + std::string(key), onError_);
  read(nested);
  // The child's message already carries the full path, and an earlier error here stays the one
  // kept.
  if (!nested.Ok() && error_.empty()) {
    error_ = nested.Error();
  }
}

void FieldReader::Value(std::string_view key, boost::json::value& out) {
  if (const auto* v = find(key)) {
    // Copies any kind as it stands, arrays and objects included, and never records an error.
    out = *v;
  }
}

}  // namespace platform::json
