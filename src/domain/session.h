// One signed-in session, kept in Redis as JSON under its own key and listed to its user in the
// same form.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace orvalis {

struct SessionDetails {
  std::string AccessToken;   // "key": the session key, also the Redis key and the OVAUTH cookie
  std::string UserID;        // "user_id"
  std::string IP;            // "ip"
  std::string DeviceID;      // "device_id"
  bool Authorized = false;   // "authorized"
  std::string Browser;       // "browser"
  std::string CSRF;          // "csrf"
  std::int64_t Created = 0;  // "created", Unix seconds
  std::int64_t LastActivity = 0;  // "last_activity"
  std::int64_t Expires = 0;       // "expires"

  bool IsAuthorized() const { return Authorized; }
  // True when Expires lies before now (strictly), both in Unix seconds.
  bool IsExpired(std::int64_t now) const { return Expires < now; }

  // The JSON object with the keys above, in that order.
  boost::json::object ToJson() const;
  std::string ToJsonText() const;

  // Fills the fields the value carries: keys matched exactly, then without regard to case;
  // unknown keys and nulls are skipped. A value that is not an object, or a field of the wrong
  // type, is an error; the fields that did decode are kept in `out` either way.
  static std::expected<void, std::string> Decode(const boost::json::value& v, SessionDetails& out);

  // Decode into a new record, failing on any decode error.
  static std::expected<SessionDetails, std::string> FromJson(const boost::json::value& v);
  static std::expected<SessionDetails, std::string> FromJsonText(std::string_view text);
};

}  // namespace orvalis
