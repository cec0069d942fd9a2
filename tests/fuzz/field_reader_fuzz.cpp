// Fuzzes the JSON field reader against Boost.JSON's own reading of the same text: for every key
// of an object (and its case variants), each kind of read gives what a plain lookup in the
// parsed object says it should: the exact key first, else the first key equal without ASCII
// case; absent or null leaves the field alone; a value of another type is an error naming the
// key, and after it a stopping reader reads nothing more.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/field_reader.h"
#include "fuzz_check.h"

namespace {

namespace bj = boost::json;
using platform::json::FieldReader;

using fuzzing::check;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The reference lookup, over the object's entries in order.
const bj::value* lookup(const bj::object& obj, std::string_view key) {
  for (const auto& kv : obj) {
    if (kv.key() == key) return &kv.value();
  }
  for (const auto& kv : obj) {
    if (sameNoCase(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

// What a read of each kind must leave: none for "untouched", else the value.
std::optional<std::int64_t> wholeNumber(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(
                                              std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

void checkKey(const bj::object& obj, const std::string& key) {
  const bj::value* v = lookup(obj, key);
  const bool present = v != nullptr && !v->is_null();

  {
    FieldReader r(obj);
    std::string out = "unchanged";
    r.Text(key, out);
    if (!present) {
      check(r.Ok() && out == "unchanged");
    } else if (v->is_string()) {
      check(r.Ok() && out == std::string_view(v->get_string()));
    } else {
      check(!r.Ok() && out == "unchanged");
      check(r.Error().find("\"" + key + "\"") != std::string::npos);
    }
  }
  {
    FieldReader r(obj);
    std::optional<bool> out;
    r.Bool(key, out);
    check(r.Ok() == (!present || v->is_bool()));
    check(out.has_value() == (present && v->is_bool()));
    if (out) check(*out == v->get_bool());
  }
  {
    FieldReader r(obj);
    std::int64_t wide = -7;
    int narrow = -7;
    r.Int(key, wide);
    FieldReader n(obj);
    n.Int(key, narrow);
    const auto whole = present ? wholeNumber(*v) : std::nullopt;
    check(r.Ok() == (!present || whole.has_value()));
    check(wide == (whole ? *whole : -7));
    const bool fits = whole && *whole >= std::numeric_limits<int>::min() &&
                      *whole <= std::numeric_limits<int>::max();
    check(n.Ok() == (!present || fits));
    check(narrow == (fits ? static_cast<int>(*whole) : -7));
  }
  {
    FieldReader r(obj);
    std::vector<std::string> out{"unchanged"};
    r.Texts(key, out);
    bool ok = !present || v->is_array();
    std::vector<std::string> want{"unchanged"};
    if (present && v->is_array()) {
      want.clear();
      for (const auto& item : v->get_array()) {
        if (item.is_string()) {
          want.emplace_back(item.get_string());
        } else if (item.is_null()) {
          want.emplace_back();
        } else {
          ok = false;
        }
      }
      if (!ok) want = {"unchanged"};
    }
    check(r.Ok() == ok);
    check(out == want);
  }
  {
    FieldReader r(obj);
    bj::value out = "unchanged";
    r.Value(key, out);
    check(r.Ok());
    // As text: Boost.JSON reads "0e400" as NaN, which equals nothing, itself included.
    check(bj::serialize(out) == bj::serialize(present ? *v : bj::value("unchanged")));
  }
  {
    // A wrong type stops a stopping reader: a later read of a present text does nothing.
    FieldReader r(obj);
    std::string first;
    bool flag = false;
    r.Bool(key, flag);
    r.Text(key, first);
    if (present && !v->is_bool()) {
      check(!r.Ok() && first.empty());
    }
    FieldReader going(obj, {}, FieldReader::OnError::KeepGoing);
    std::string again;
    going.Bool(key, flag);
    going.Text(key, again);
    if (present && v->is_string()) {
      check(again == std::string_view(v->get_string()));
    }
  }
}

void checkObject(const bj::object& obj, int depth) {
  std::vector<std::string> keys{"id", "Name", ""};
  for (const auto& kv : obj) {
    std::string k(kv.key());
    keys.push_back(k);
    std::string up = k;
    std::string low = k;
    for (auto& c : up) c = upper(c);
    for (auto& c : low) c = lower(c);
    keys.push_back(up);
    keys.push_back(low);
  }
  for (const auto& k : keys) {
    checkKey(obj, k);
  }
  if (depth < 2) {
    for (const auto& kv : obj) {
      if (kv.value().is_object()) {
        FieldReader r(obj);
        bool visited = false;
        r.Object(kv.key(), [&](FieldReader& nested) {
          visited = true;
          std::string ignored;
          nested.Text("x", ignored);
        });
        check(visited);
        checkObject(kv.value().get_object(), depth + 1);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_object()) {
    return 0;
  }
  checkObject(v.get_object(), 0);
  return 0;
}
