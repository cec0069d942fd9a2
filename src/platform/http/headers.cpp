/*
 * Implements Headers as a vector of name/value pairs, searched in order with ASCII
 * case-insensitive name compares. Set and Add accept a name only if every byte is in the token
 * table. They also strip CR, LF and NUL from the value before appending. AppendRaw skips both
 * checks.
 */
#include "platform/http/headers.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace platform::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 9110 tchar, by byte: every header name set or added is checked against it.
constexpr std::array<bool, 256> kTokenChars = [] {
  // Only 0x21 to 0x7e minus the separators are marked; control bytes, space, DEL and bytes of 0x80
  // and above stay false.
  std::array<bool, 256> table{};
  constexpr std::string_view separators = "\"(),/:;<=>?@[\\]{}";
  for (int c = 0x21; c < 0x7f; ++c) {
    table[static_cast<std::size_t>(c)] =
        separators.find(static_cast<char>(c)) == std::string_view::npos;
  }
  return table;
}();

bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

std::string cleanValue(std::string_view value) {
  // Nearly every value is clean: copied whole, not byte by byte.
  const auto splits = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (std::none_of(value.begin(), value.end(), splits)) {
    return std::string(value);
  }
  std::string out;
  out.reserve(value.size());
  std::copy_if(value.begin(), value.end(), std::back_inserter(out),
               [&](char c) { return !splits(c); });
  return out;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The size check comes first, so the three-iterator std::equal never reads past b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool IsToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) {
      // The view points into the stored string and holds only until Set, Add or Del changes
      // fields_.
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

std::string_view Headers::Value(std::string_view name) const { return Get(name).value_or(""); }

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) {
      out.emplace_back(v);
    }
  }
  return out;
}

bool Headers::Set(std::string_view name, std::string_view value) {
  if (!IsToken(name)) {
    return false;
  }
  // The old fields are removed before the append, so a replaced name moves to the end of the
  // order.
  Del(name);
  append(std::string(name), cleanValue(value));
  return true;
}

bool Headers::Add(std::string_view name, std::string_view value) {
  if (!IsToken(name)) {
    return false;
  }
  append(std::string(name), cleanValue(value));
  return true;
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

}  // namespace platform::http
