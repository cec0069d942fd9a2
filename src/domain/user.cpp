#include "domain/user.h"

#include <boost/json.hpp>

namespace orvalis {

std::string User::GetTimezone() const {
  if (Timezone) {
    auto get = [&](const char* k) {
      auto it = Timezone->find(k);
      return it == Timezone->end() ? std::string() : it->second;
    };
    const std::string automatic = get("automaticTimezone");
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

}  // namespace orvalis
