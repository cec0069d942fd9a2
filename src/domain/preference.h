// Per-user settings kept as name and value pairs, grouped by category; user "0" holds the system
// defaults of the notification switches.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace orvalis {

// Categories of the preferences table.
inline constexpr const char* kCategoryDisplaySettings = "display_settings";
inline constexpr const char* kCategoryNotifications = "notifications";
inline constexpr const char* kCategoryDefaultNotifications = "default_notifications";
// The pseudo-user whose rows are the system-wide defaults.
inline constexpr const char* kSystemUserID = "0";

// One row of preferences; every field is text.
struct Preference {
  std::string UserID;    // "user_id"
  std::string Category;  // "category"
  std::string Name;      // "name"
  std::string Value;     // "value"

  bool operator==(const Preference&) const = default;
};

// A user's settings for their own preferences page.
struct Preferences {
  std::vector<Preference> DisplaySettings;
  std::vector<Preference> Notifications;
};

// {"user_id", "category", "name", "value"} in that order.
boost::json::value ToJson(const Preference& p);
boost::json::value ToJson(const std::vector<Preference>& list);
// {"DisplaySettings": [...], "Notifications": [...]}
boost::json::value ToJson(const Preferences& p);

}  // namespace orvalis
