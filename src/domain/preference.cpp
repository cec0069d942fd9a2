/*
 * Turns preference rows into JSON with the keys user_id, category, name and value. Lists become
 * arrays in input order, and a Preferences bundle becomes an object with its two members under
 * their own names, each converted by the matching ToJson overload.
 */
#include "domain/preference.h"

#include <boost/json.hpp>

namespace orvalis {

boost::json::value ToJson(const Preference& p) {
  return boost::json::object{
      {"user_id", p.UserID}, {"category", p.Category}, {"name", p.Name}, {"value", p.Value}};
}

boost::json::value ToJson(const std::vector<Preference>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const Preference& p : list) {
    out.push_back(ToJson(p));
  }
  return out;
}

boost::json::value ToJson(const Preferences& p) {
  return boost::json::object{{"DisplaySettings", ToJson(p.DisplaySettings)},
                             {"Notifications", ToJson(p.Notifications)}};
}

}  // namespace orvalis
