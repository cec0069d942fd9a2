// The answers and body decoding that every handler shares: the plain-text error, the JSON and
// the empty answer; the request body read as one JSON value with keys matched without case;
// and the administrator test.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/user.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace orvalis {

class App;

// The signed-in user of the request, or the answer that ends the handler: the lookup's own
// error, or 401 "Not authorized" when the session or its account is gone.
std::expected<User, platform::http::Response> CurrentUser(App& app,
                                                          const platform::http::Request& r);

// The error as plain text: its status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the message and a newline.
platform::http::Response ErrorResponse(const AppError& e);
platform::http::Response ErrorResponse(int status, std::string_view message);

// 200 with the JSON text of the value and a newline. No Content-Type is set: the server sniffs
// one, "text/plain; charset=utf-8" for JSON.
platform::http::Response JsonResponse(const boost::json::value& v);

// 200 with no body.
platform::http::Response EmptyResponse();

// Reads the fields of one JSON object into a request record. Keys are matched exactly, then
// without ASCII case; a missing key or a null leaves the field as it is (its zero value); a
// value of the wrong JSON type records an error and later reads do nothing.
class FieldReader {
 public:
  FieldReader() = default;  // over no object: every read leaves its field alone
  explicit FieldReader(const boost::json::object& obj, std::string path = {})
      : obj_(&obj), path_(std::move(path)) {}

  void Text(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int(std::string_view key, std::int64_t& out);
  void Int(std::string_view key, int& out);
  void Texts(std::string_view key, std::vector<std::string>& out);
  // A nested object, read by `read` with its own reader; its errors become this reader's.
  void Object(std::string_view key, const std::function<void(FieldReader&)>& read);
  // Any JSON value as it stands (free-form parameters).
  void Value(std::string_view key, boost::json::value& out);

  bool Ok() const { return error_.empty(); }
  // What the decoder found wrong, for the log.
  const std::string& Error() const { return error_; }

 private:
  const boost::json::value* find(std::string_view key) const;
  void fail(std::string_view key, std::string_view want, const boost::json::value& got);

  const boost::json::object* obj_ = nullptr;
  std::string path_;  // of this object inside the body, for messages
  std::string error_;
};

// Parses the first JSON value of the body (what follows it is not read). An empty body or one
// that is not JSON logs the parser's text at error level and gives 400 "Bad request".
std::expected<boost::json::value, AppError> DecodeJson(const platform::http::Request& r);

// Decodes the body as one JSON object and lets `read` fill the record. A body that is not an
// object, or a field of the wrong type, logs the decoder's text and gives 400 "Bad request".
// A body of JSON null leaves every field at its zero value.
std::optional<AppError> DecodeBody(const platform::http::Request& r,
                                   const std::function<void(FieldReader&)>& read);

// The administrator test: the user's role field as a whole must be exactly "system_admin";
// otherwise 403 "Forbidden".
std::optional<AppError> RequireSystemAdmin(std::string_view role);

}  // namespace orvalis
