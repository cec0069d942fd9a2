#include "domain/session.h"

#include <limits>

#include <boost/json/serialize.hpp>

#include "platform/json/json_writer.h"

namespace orvalis {
namespace {

using boost::json::value;

std::string typeError(std::string_view key, std::string_view want) {
  return "session: field \"" + std::string(key) + "\" is not " + std::string(want);
}

// Each reader leaves the field alone on null and on a wrong type (reporting the latter once).
void readText(const boost::json::object& o, std::string_view key, std::string& field,
              std::string& firstError) {
  const value* v = platform::json::FindKey(o, key);
  if (v == nullptr || v->is_null()) {
    return;
  }
  if (v->is_string()) {
    field = std::string(v->get_string());
  } else if (firstError.empty()) {
    firstError = typeError(key, "a string");
  }
}

void readBool(const boost::json::object& o, std::string_view key, bool& field,
              std::string& firstError) {
  const value* v = platform::json::FindKey(o, key);
  if (v == nullptr || v->is_null()) {
    return;
  }
  if (v->is_bool()) {
    field = v->get_bool();
  } else if (firstError.empty()) {
    firstError = typeError(key, "a boolean");
  }
}

void readInt(const boost::json::object& o, std::string_view key, std::int64_t& field,
             std::string& firstError) {
  const value* v = platform::json::FindKey(o, key);
  if (v == nullptr || v->is_null()) {
    return;
  }
  if (v->is_int64()) {
    field = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(
                                                      std::numeric_limits<std::int64_t>::max())) {
    field = static_cast<std::int64_t>(v->get_uint64());
  } else if (firstError.empty()) {
    firstError = typeError(key, "a whole number");
  }
}

}  // namespace

boost::json::object SessionDetails::ToJson() const {
  boost::json::object o;
  o.reserve(10);
  o["key"] = AccessToken;
  o["user_id"] = UserID;
  o["ip"] = IP;
  o["device_id"] = DeviceID;
  o["authorized"] = Authorized;
  o["browser"] = Browser;
  o["csrf"] = CSRF;
  o["created"] = Created;
  o["last_activity"] = LastActivity;
  o["expires"] = Expires;
  return o;
}

std::string SessionDetails::ToJsonText() const {
  return platform::json::Serialize(ToJson());
}

std::expected<void, std::string> SessionDetails::Decode(const boost::json::value& v,
                                                        SessionDetails& out) {
  if (!v.is_object()) {
    return std::unexpected("session: value is not a JSON object");
  }
  const auto& o = v.get_object();
  std::string err;
  readText(o, "key", out.AccessToken, err);
  readText(o, "user_id", out.UserID, err);
  readText(o, "ip", out.IP, err);
  readText(o, "device_id", out.DeviceID, err);
  readBool(o, "authorized", out.Authorized, err);
  readText(o, "browser", out.Browser, err);
  readText(o, "csrf", out.CSRF, err);
  readInt(o, "created", out.Created, err);
  readInt(o, "last_activity", out.LastActivity, err);
  readInt(o, "expires", out.Expires, err);
  if (!err.empty()) {
    return std::unexpected(err);
  }
  return {};
}

std::expected<SessionDetails, std::string> SessionDetails::FromJson(const boost::json::value& v) {
  SessionDetails s;
  if (auto ok = Decode(v, s); !ok) {
    return std::unexpected(ok.error());
  }
  return s;
}

std::expected<SessionDetails, std::string> SessionDetails::FromJsonText(std::string_view text) {
  auto v = platform::json::ParseAll(text);
  if (!v) {
    return std::unexpected("session: " + v.error());
  }
  return FromJson(*v);
}

}  // namespace orvalis
