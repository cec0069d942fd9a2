#include "api/handlers.h"
#include "app/auth.h"

#include <optional>
#include <string>

#include "app/errors.h"
#include "platform/json/json_writer.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis {

namespace {

// What a request body may hold, whatever its byte limit: nesting past this depth, or more
// values than this, is refused before the body is parsed (a small body of many tiny values
// costs many times its size once parsed).
constexpr std::size_t kMaxJsonDepth = 32;
constexpr std::size_t kMaxJsonElements = 50000;

// One pass over the text, outside strings: the deepest nesting, and an upper bound of the
// values (each one after the first of a container follows a comma or a colon).
std::optional<std::string> jsonShapeError(std::string_view text) {
  std::size_t depth = 0;
  std::size_t values = 1;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) {
          return "json: nested deeper than " + std::to_string(kMaxJsonDepth);
        }
        ++values;
        break;
      case ']':
      case '}':
        depth = depth == 0 ? 0 : depth - 1;
        break;
      case ',':
      case ':':
        ++values;
        break;
      default:
        break;
    }
    if (values > kMaxJsonElements) {
      return "json: more than " + std::to_string(kMaxJsonElements) + " values";
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<User, platform::http::Response> CurrentUser(App& app,
                                                          const platform::http::Request& r) {
  auto user = GetCurrentUser(app, r);
  if (!user) return std::unexpected(ErrorResponse(user.error()));
  if (!*user) return std::unexpected(ErrorResponse(kNotAuthorized));
  return std::move(**user);
}

platform::http::Response AnswerAsUser(
    App& app, const platform::http::Request& r, std::optional<AppError> bodyError,
    const std::function<platform::http::Response(const User&)>& act) {
  if (bodyError) return ErrorResponse(*bodyError);
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return act(*user);
}

platform::http::Response ErrorResponse(const AppError& e) {
  return ErrorResponse(e.Status, e.Message);
}

platform::http::Response ErrorResponse(int status, std::string_view message) {
  auto res = platform::http::Response::Error(status, message);
  // A 503 passes: a store being replaced, a full queue. Clients and balancers wait this long.
  if (status == 503) res.Header().Set("Retry-After", "2");
  return res;
}

platform::http::Response JsonResponse(const boost::json::value& v) {
  return JsonTextResponse(platform::json::Serialize(v));
}

platform::http::Response JsonTextResponse(std::string json) {
  platform::http::Response r(200);
  json.push_back('\n');
  r.SetBody(std::move(json));
  return r;
}

platform::http::Response EmptyResponse() { return platform::http::Response(200); }

std::expected<boost::json::value, AppError> DecodeJson(const platform::http::Request& r) {
  if (auto shape = jsonShapeError(r.Body().Text())) {
    ovlog::Error("%s", *shape);
    return std::unexpected(kBadRequest);
  }
  auto v = platform::json::ParseFirst(r.Body().Text());
  if (!v) {
    ovlog::Error("%s", v.error());
    return std::unexpected(kBadRequest);
  }
  return std::move(*v);
}

std::optional<AppError> DecodeBody(const platform::http::Request& r,
                                   const std::function<void(FieldReader&)>& read, NullBody null) {
  auto v = DecodeJson(r);
  if (!v) {
    return v.error();
  }
  if (v->is_null() && null == NullBody::Empty) {
    FieldReader none;
    read(none);
    return std::nullopt;
  }
  if (!v->is_object()) {
    ovlog::Error("json: cannot read %s into an object", platform::json::KindName(*v));
    return kBadRequest;
  }
  FieldReader fields(v->get_object());
  read(fields);
  if (!fields.Ok()) {
    ovlog::Error("%s", fields.Error());
    return kBadRequest;
  }
  return std::nullopt;
}

void PrependHeaders(const platform::http::Response& first, platform::http::Response& res) {
  if (first.Header().Empty()) {
    return;
  }
  platform::http::Headers merged = first.Header();
  for (const auto& [name, value] : res.Header().Fields()) {
    merged.AppendRaw(name, value);
  }
  res.Header() = std::move(merged);
}

std::optional<AppError> RequireSystemAdmin(std::string_view role) {
  if (role == "system_admin") {
    return std::nullopt;
  }
  return AppError{"Forbidden", 403};
}

}  // namespace orvalis
