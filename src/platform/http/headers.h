// Header fields of a request or response: names compared without ASCII case, order and repeats
// kept. Values that would split a header line (CR, LF, NUL) never get in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// ASCII case-insensitive comparison of two header names (or any tokens).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, absent when the name is not there.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value, or empty text when absent.
  std::string_view Value(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every field of the name by one. CR, LF and NUL are removed from the value; a name
  // that is not an HTTP token is refused (nothing changes) and false is returned.
  bool Set(std::string_view name, std::string_view value);
  // Adds one more field of the name (Set-Cookie), with the same checks as Set.
  bool Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

  // For the connection code, which hands over what the parser accepted as it stands.
  void AppendRaw(std::string name, std::string value) { append(std::move(name), std::move(value)); }

 private:
  // Room for the fields of a usual message from the first one on: grown one by one, the
  // vector was reallocated three times for every answer.
  static constexpr std::size_t kFirstRoom = 8;
  void append(std::string name, std::string value) {
    if (fields_.capacity() == 0) fields_.reserve(kFirstRoom);
    fields_.emplace_back(std::move(name), std::move(value));
  }

  std::vector<Field> fields_;
};

// Whether the text is a valid header name (RFC 9110 token).
bool IsToken(std::string_view name);

}  // namespace platform::http
