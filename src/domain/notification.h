// Notifications: the record of one notification, the built-in default notification switches and
// the two tables that tie a notification type to the switch that governs its push and its mail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/preference.h"

namespace orvalis {

// One row of notifications.
struct NotificationMessage {
  std::string ID;
  std::string Sender;
  std::string Message;
  // The subject line of its e-mail: set in memory after the row is written, never stored or
  // serialised, so records read back have it empty.
  std::string Subject;
  std::string Receiver;
  std::string App;               // "files" or "projects"
  std::string NotificationType;  // "type"
  std::string ItemID;            // "item"
  bool IsRead = false;
  bool IsSent = false;  // never serialised
  std::int64_t Created = 0;
};

// "id", "sender", "message", "receiver", "app", "type", "item", "is_read", "created".
boost::json::value ToJson(const NotificationMessage& n);
boost::json::value ToJson(const std::vector<NotificationMessage>& list);

// The name of the switch that turns delivery on or off: "send_email_notifications" takes
// "immediately" or "never"; the others "true" or "false".
inline constexpr std::string_view kSendEmailNotifications = "send_email_notifications";

struct DefaultSwitch {
  std::string_view Name;
  std::string_view Value;
};

// The 35 built-in default notification preferences (names spelled as stored, "publick"
// included), in a stable order.
std::span<const DefaultSwitch> DefaultNotifications();
// The built-in value of one name; none for a name without a default.
std::optional<std::string_view> DefaultNotification(std::string_view name);
// The built-in defaults as rows of user "0", category "default_notifications".
std::vector<Preference> DefaultNotificationPreferences();

// The switch that governs pushing (appNotifications) or mailing (emailNotifications) a type;
// none for a type that is never pushed or mailed ("file_download" and unknown types).
std::optional<std::string_view> AppNotificationPreference(std::string_view notificationType);
std::optional<std::string_view> EmailNotificationPreference(std::string_view notificationType);

// Which channels a notification of the type goes to, given the receiver's switches in force:
// the list is first completed with the built-in value of every name it lacks, then a channel
// is on only when its switch is exactly "true".
struct NotificationDelivery {
  bool Push = false;
  bool Email = false;
};
NotificationDelivery RouteNotification(const std::vector<Preference>& switches,
                                       std::string_view notificationType);

}  // namespace orvalis
