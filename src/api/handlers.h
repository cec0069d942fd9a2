// The answers and body decoding that every handler shares: the plain-text error, the JSON and
// the empty answer; the request body read as one JSON value with keys matched without case;
// and the administrator test.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/errors.h"
#include "domain/user.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/field_reader.h"

namespace orvalis {

class App;

// The signed-in user of the request, or the answer that ends the handler: the lookup's own
// error, or 401 "Not authorized" when the session or its account is gone.
std::expected<User, platform::http::Response> CurrentUser(App& app,
                                                          const platform::http::Request& r);

// The end of a handler that decodes its body before it looks up the user: the body's error
// answers first (a bad body is refused whoever sends it), then the lookup's answer, then what
// `act` answers for the signed-in user.
platform::http::Response AnswerAsUser(
    App& app, const platform::http::Request& r, std::optional<AppError> bodyError,
    const std::function<platform::http::Response(const User&)>& act);

// How long a client told 503 waits before it tries again.
inline constexpr std::string_view kRetryAfterSeconds = "2";

// The error as plain text: its status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the message and a newline; a 503 says when to try again.
platform::http::Response ErrorResponse(const AppError& e);
platform::http::Response ErrorResponse(int status, std::string_view message);

// 200 with the JSON text of the value and a newline. No Content-Type is set: the server sniffs
// one, "text/plain; charset=utf-8" for JSON.
platform::http::Response JsonResponse(const boost::json::value& v);
// The same answer for JSON text already written.
platform::http::Response JsonTextResponse(std::string json);

// 200 with no body.
platform::http::Response EmptyResponse();

// Request records read their bodies through the one JSON field reader.
using platform::json::FieldReader;

// Parses the first JSON value of the body (what follows it is not read). An empty body, one
// that is not JSON, or one nested deeper than 32 levels or holding more than 50000 values logs
// the decoder's text at error level and gives 400 "Bad request".
std::expected<boost::json::value, AppError> DecodeJson(const platform::http::Request& r);

// How a body of JSON null is taken.
enum class NullBody {
  Empty,    // as an object with no fields: every field stays at its zero value
  Refused,  // as no record at all: 400 "Bad request", like a body that is no object
};

// Decodes the body as one JSON object and lets `read` fill the record. A body that is not an
// object, or a field of the wrong type, logs the decoder's text and gives 400 "Bad request".
// A body of JSON null is taken as `null` says.
std::optional<AppError> DecodeBody(const platform::http::Request& r,
                                   const std::function<void(FieldReader&)>& read,
                                   NullBody null = NullBody::Empty);

// Puts the headers gathered in `first` (cookies set before the handler ran, by a middleware)
// ahead of the answer's own, so that a cookie the handler sets later is the one the browser
// keeps.
void PrependHeaders(const platform::http::Response& first, platform::http::Response& res);

// The administrator test: the user's role field as a whole must be exactly "system_admin";
// otherwise 403 "Forbidden".
std::optional<AppError> RequireSystemAdmin(std::string_view role);

}  // namespace orvalis
