/*
 * Picks a user's effective time zone and turns a User into the JSON that clients see, once as a
 * boost::json value and once as text written straight through a writer. Both serialisers emit the
 * same eleven keys in the same order and leave out the password, storage and MFA fields. A missing
 * Timezone map becomes JSON null.
 */
#include "domain/user.h"

#include <boost/json.hpp>

#include "platform/json/json_writer.h"

namespace orvalis {

std::string User::GetTimezone() const {
  if (Timezone) {
    // A missing key reads as an empty string, so an absent automatic zone falls through to the
    // manual one, for example {"useAutomaticTimezone":"true"} with manualTimezone "UTC" yields
    // "UTC".
    auto get = [&](const char* k) {
      auto it = Timezone->find(k);
      return it == Timezone->end() ? std::string() : it->second;
    };
    const std::string automatic = get("automaticTimezone");
    // The flag must be the exact string "true"; any other value, such as "1", selects the manual
    // zone.
    if (get("useAutomaticTimezone") == "true" && !automatic.empty()) return automatic;
    const std::string manual = get("manualTimezone");
    if (!manual.empty()) return manual;
  }
  return "Local";
}

boost::json::value ToJson(const User& u) {
  boost::json::value tz = nullptr;
  if (u.Timezone) {
    boost::json::object o;
    for (const auto& [k, v] : *u.Timezone) o[k] = v;
    tz = std::move(o);
  }
  return boost::json::object{{"id", u.ID},
                             {"email", u.Email},
                             {"role", u.Role},
                             {"username", u.Username},
                             {"name", u.Name},
                             {"lastname", u.LastName},
                             {"quota", u.Quota},
                             {"photo", u.Photo},
                             {"timezone", std::move(tz)},
                             {"mfaActive", u.MfaActive},
                             {"deactivated_at", u.DeactivatedAt}};
}

std::string ToJsonText(const User& u) {
  // The capacity hint is 256 bytes for keys, punctuation and the short fields, plus the lengths of
  // the longer strings.
  platform::json::Writer w(256 + u.Email.size() + u.Username.size() + u.Name.size() +
                           u.LastName.size() + u.Photo.size());
  w.BeginObject();
  w.Key("id");
  w.String(u.ID);
  w.Key("email");
  w.String(u.Email);
  w.Key("role");
  w.String(u.Role);
  w.Key("username");
  w.String(u.Username);
  w.Key("name");
  w.String(u.Name);
  w.Key("lastname");
  w.String(u.LastName);
  w.Key("quota");
  w.String(u.Quota);
  w.Key("photo");
  w.String(u.Photo);
  w.Key("timezone");
  if (u.Timezone) {
    w.BeginObject();
    for (const auto& [k, v] : *u.Timezone) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("mfaActive");
  w.Bool(u.MfaActive);
  w.Key("deactivated_at");
  // DeactivatedAt goes out as a number, 0 unless it was set.
  w.Int(u.DeactivatedAt);
  w.EndObject();
  return w.Take();
}

}  // namespace orvalis
