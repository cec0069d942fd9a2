#include "domain/session.h"

#include <array>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

#include "platform/json/field_reader.h"
#include "platform/json/json_writer.h"

namespace orvalis {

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
  // Keeps reading past a wrong type so the fields that did decode are kept.
  using platform::json::FieldReader;
  FieldReader f(v.get_object(), {}, FieldReader::OnError::KeepGoing);
  f.Text("key", out.AccessToken);
  f.Text("user_id", out.UserID);
  f.Text("ip", out.IP);
  f.Text("device_id", out.DeviceID);
  f.Bool("authorized", out.Authorized);
  f.Text("browser", out.Browser);
  f.Text("csrf", out.CSRF);
  f.Int("created", out.Created);
  f.Int("last_activity", out.LastActivity);
  f.Int("expires", out.Expires);
  if (!f.Ok()) {
    return std::unexpected("session: " + f.Error());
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
  // Every request's session check decodes one: the parsed tree lives on the stack (beyond it,
  // on the heap) and only the decoded fields are kept.
  std::array<unsigned char, 2048> room;
  boost::json::monotonic_resource tree(room.data(), room.size());
  auto v = platform::json::ParseAll(text, &tree);
  if (!v) {
    return std::unexpected("session: " + v.error());
  }
  return FromJson(*v);
}

}  // namespace orvalis
