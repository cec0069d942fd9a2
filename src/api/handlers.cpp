#include "api/handlers.h"

#include <limits>

#include "app/app.h"
#include "app/errors.h"
#include "platform/json/json_writer.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis {

namespace {

std::string_view kindName(const boost::json::value& v) {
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
  return "value";
}

}  // namespace

std::expected<User, platform::http::Response> CurrentUser(App& app,
                                                          const platform::http::Request& r) {
  auto user = app.GetCurrentUser(r);
  if (!user) return std::unexpected(ErrorResponse(user.error()));
  if (!*user) return std::unexpected(ErrorResponse(kNotAuthorized));
  return std::move(**user);
}

platform::http::Response ErrorResponse(const AppError& e) {
  return platform::http::Response::Error(e.Status, e.Message);
}

platform::http::Response ErrorResponse(int status, std::string_view message) {
  return platform::http::Response::Error(status, message);
}

platform::http::Response JsonResponse(const boost::json::value& v) {
  platform::http::Response r(200);
  std::string body = platform::json::Serialize(v);
  body.push_back('\n');
  r.SetBody(std::move(body));
  return r;
}

platform::http::Response EmptyResponse() { return platform::http::Response(200); }

const boost::json::value* FieldReader::find(std::string_view key) const {
  if (obj_ == nullptr || !error_.empty()) {
    return nullptr;
  }
  const auto* v = platform::json::FindKey(*obj_, key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

void FieldReader::fail(std::string_view key, std::string_view want, const boost::json::value& got) {
  error_ = "json: cannot read ";
  error_ += kindName(got);
  error_ += " into field \"";
  if (!path_.empty()) {
    error_ += path_ + ".";
  }
  error_ += key;
  error_ += "\" of type ";
  error_ += want;
}

void FieldReader::Text(std::string_view key, std::string& out) {
  if (const auto* v = find(key)) {
    if (!v->is_string()) {
      return fail(key, "string", *v);
    }
    out = std::string(v->get_string());
  }
}

void FieldReader::Bool(std::string_view key, bool& out) {
  if (const auto* v = find(key)) {
    if (!v->is_bool()) {
      return fail(key, "bool", *v);
    }
    out = v->get_bool();
  }
}

void FieldReader::Int(std::string_view key, std::int64_t& out) {
  if (const auto* v = find(key)) {
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(
                                                        std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v->get_uint64());
    } else {
      fail(key, "integer", *v);
    }
  }
}

void FieldReader::Int(std::string_view key, int& out) {
  std::int64_t wide = out;
  const auto* v = find(key);
  Int(key, wide);
  if (v == nullptr || !Ok()) {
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
  FieldReader nested(v->get_object(),
                     path_.empty() ? std::string(key) : path_ + "." + std::string(key));
  read(nested);
  if (!nested.Ok()) {
    error_ = nested.Error();
  }
}

void FieldReader::Value(std::string_view key, boost::json::value& out) {
  if (const auto* v = find(key)) {
    out = *v;
  }
}

std::expected<boost::json::value, AppError> DecodeJson(const platform::http::Request& r) {
  auto v = platform::json::ParseFirst(r.Body().Text());
  if (!v) {
    ovlog::Error("%s", v.error());
    return std::unexpected(kBadRequest);
  }
  return std::move(*v);
}

std::optional<AppError> DecodeBody(const platform::http::Request& r,
                                   const std::function<void(FieldReader&)>& read) {
  auto v = DecodeJson(r);
  if (!v) {
    return v.error();
  }
  if (v->is_null()) {
    FieldReader none;
    read(none);
    return std::nullopt;
  }
  if (!v->is_object()) {
    ovlog::Error("json: cannot read %s into an object", kindName(*v));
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

std::optional<AppError> RequireSystemAdmin(std::string_view role) {
  if (role == "system_admin") {
    return std::nullopt;
  }
  return AppError{"Forbidden", 403};
}

}  // namespace orvalis
