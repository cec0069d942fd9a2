// JSON text as the system writes it: object keys in insertion order, "<", ">" and "&" and the
// line separators U+2028/U+2029 escaped, optional indentation. Also the lenient readers that
// request bodies and the configuration use (first value only, keys matched without case).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace platform::json {

// A JSON string literal, quotes included.
std::string Quote(std::string_view s);
// The same literal appended to `out`.
void AppendQuoted(std::string& out, std::string_view s);

// Compact when indent is 0, else one key or element per line, indented by `indent` spaces.
std::string Serialize(const boost::json::value& v, int indent = 0);

// Compact JSON text written straight into one buffer, in exactly the forms Serialize gives:
// large answers (a folder's listing) write their records field by field, without building a
// tree first. The caller keeps the shape right (a Key before each member's value).
class Writer {
 public:
  // `reserve` bytes are set aside at once, so that a good estimate never copies the text.
  explicit Writer(std::size_t reserve = 0);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(std::int64_t n);
  void Bool(bool b);
  void Null();
  void Value(const boost::json::value& v);

  // The text so far; the writer is spent afterwards.
  std::string Take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool comma_ = false;  // a value was written at this level, so the next one needs a comma
};

// Parses the first JSON value of the text and ignores whatever follows it. An empty text or
// one that does not start with a valid value is an error with the parser's message.
std::expected<boost::json::value, std::string> ParseFirst(std::string_view text);

// Parses the whole text as one JSON value (trailing white space allowed), its memory taken
// from the storage (the default heap when none is given).
std::expected<boost::json::value, std::string> ParseAll(std::string_view text,
                                                        boost::json::storage_ptr storage = {});

// The value of a key, matched exactly first and then without regard to ASCII case.
const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key);

}  // namespace platform::json
