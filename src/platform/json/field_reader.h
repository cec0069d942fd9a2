// The one reader of named fields in a JSON object: request bodies, the configuration file and
// stored sessions all fill their records through it, so every input follows the same rules on
// key case, null and wrong types.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace platform::json {

// Reads the fields of one JSON object into a record. Keys are matched exactly, then without
// ASCII case; a missing key or a null leaves the field as it is (its zero value, or an empty
// optional that a later default fills); a value of the wrong JSON type records an error and,
// by default, later reads do nothing.
class FieldReader {
 public:
  // What happens after the first wrong type.
  enum class OnError {
    Stop,      // later reads do nothing (request bodies: the request is refused anyway)
    KeepGoing  // later reads still fill their fields; the first error is the one kept
  };

  FieldReader() = default;  // over no object: every read leaves its field alone
  explicit FieldReader(const boost::json::object& obj, std::string path = {},
                       OnError onError = OnError::Stop)
      : obj_(&obj), path_(std::move(path)), onError_(onError) {}

  void Text(std::string_view key, std::string& out);
  void Text(std::string_view key, std::optional<std::string>& out);
  void Bool(std::string_view key, bool& out);
  void Bool(std::string_view key, std::optional<bool>& out);
  void Int(std::string_view key, std::int64_t& out);
  void Int(std::string_view key, std::optional<std::int64_t>& out);
  void Int(std::string_view key, int& out);
  void Texts(std::string_view key, std::vector<std::string>& out);
  // A nested object, read by `read` with its own reader (same error rule); its error becomes
  // this reader's.
  void Object(std::string_view key, const std::function<void(FieldReader&)>& read);
  // Any JSON value as it stands (free-form parameters).
  void Value(std::string_view key, boost::json::value& out);

  bool Ok() const { return error_.empty(); }
  // What the decoder found wrong, for the log.
  const std::string& Error() const { return error_; }

 private:
  const boost::json::value* find(std::string_view key) const;
  void fail(std::string_view key, std::string_view want, const boost::json::value& got);
  // Each converts a present, non-null value, or records the error and returns false.
  bool take(std::string_view key, const boost::json::value& v, std::string& out);
  bool take(std::string_view key, const boost::json::value& v, bool& out);
  bool take(std::string_view key, const boost::json::value& v, std::int64_t& out);
  template <class T>
  void readInto(std::string_view key, T& out);
  template <class T>
  void readInto(std::string_view key, std::optional<T>& out);

  const boost::json::object* obj_ = nullptr;
  std::string path_;  // of this object inside the document, for messages
  OnError onError_ = OnError::Stop;
  std::string error_;
};

// The JSON name of the value's kind as error texts give it ("string", "number", ...).
std::string_view KindName(const boost::json::value& v);

}  // namespace platform::json
