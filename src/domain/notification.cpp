/*
 * Holds the built-in notification switch defaults and the table that maps each notification type
 * to its push switch and mail switch. RouteNotification joins the two: it looks up a type's switch
 * names, takes each value from the receiver's stored rows or else from the defaults, and turns a
 * channel on only for the exact text "true". The other helpers serialise notification rows and
 * expose the defaults as views or as owning preference rows. Both tables are constexpr arrays of
 * string literals, so the returned views and pointers stay valid for the whole run.
 */
#include "domain/notification.h"

#include <array>

#include <boost/json.hpp>

namespace orvalis {
namespace {

// Names are matched by exact, case-sensitive comparison, so the spellings here must equal the
// stored names character for character.
constexpr std::array<DefaultSwitch, 35> kDefaults{{
    {"notify_email_file_or_folder_created", "false"},
    {"notify_app_file_or_folder_created", "true"},
    {"notify_email_file_or_folder_renamed", "false"},
    {"notify_app_file_or_folder_renamed", "true"},
    {"notify_email_file_or_folder_deleted", "false"},
    {"notify_app_file_or_folder_deleted", "true"},
    {"notify_email_file_or_folder_restored", "true"},
    {"notify_app_file_or_folder_restored", "true"},
    {"notify_email_file_or_folder_add_or_remove_favorites", "false"},
    {"notify_app_file_or_folder_add_or_remove_favorites", "true"},
    {"notify_email_file_or_folder_shared", "true"},
    {"notify_app_file_or_folder_shared", "true"},
    {"notify_email_file_or_folder_shared_from_another_server", "false"},
    {"notify_app_file_or_folder_shared_from_another_server", "true"},
    {"notify_email_file_or_folder_downloaded_by_mail_or_publick_link", "false"},
    {"notify_app_file_or_folder_downloaded_by_mail_or_publick_link", "true"},
    {"notify_email_file_or_folder_shared_by_mail_or_publick_link_opened", "false"},
    {"notify_app_file_or_folder_shared_by_mail_or_publick_link_opened", "true"},
    {"notify_email_project_invited", "true"},
    {"notify_app_project_invited", "true"},
    {"notify_email_project_deleted", "true"},
    {"notify_app_project_deleted", "true"},
    {"notify_email_project_renamed", "false"},
    {"notify_app_project_renamed", "false"},
    {"notify_email_task_deleted", "false"},
    {"notify_app_task_deleted", "false"},
    {"notify_email_task_created", "false"},
    {"notify_app_task_created", "false"},
    {"notify_email_task_assigned", "true"},
    {"notify_app_task_assigned", "true"},
    {"notify_email_owned_task_status_changed", "true"},
    {"notify_app_owned_task_status_changed", "true"},
    {"notify_email_assigned_task_status_changed", "true"},
    {"notify_app_assigned_task_status_changed", "true"},
    {"send_email_notifications", "immediately"},
}};

// A notification type and the switches of its two channels.
struct Routing {
  // The notification type as written in a notification's type field.
  std::string_view Type;
  std::string_view App;
  std::string_view Email;
};

// Types missing from this table have no switch, so they are never pushed or mailed. The
// file_comment switches have no built-in default, so they take effect only when the receiver has
// stored them. Default switches that no entry names, such as send_email_notifications, are never
// read by RouteNotification.
constexpr std::array<Routing, 13> kRouting{{
    {"file_create", "notify_app_file_or_folder_created", "notify_email_file_or_folder_created"},
    {"file_rename", "notify_app_file_or_folder_renamed", "notify_email_file_or_folder_renamed"},
    {"file_share", "notify_app_file_or_folder_shared", "notify_email_file_or_folder_shared"},
    {"file_delete", "notify_app_file_or_folder_deleted", "notify_email_file_or_folder_deleted"},
    {"file_restore", "notify_app_file_or_folder_restored", "notify_email_file_or_folder_restored"},
    {"file_public_download", "notify_app_file_or_folder_downloaded_by_mail_or_publick_link",
     "notify_email_file_or_folder_downloaded_by_mail_or_publick_link"},
    {"project_invite", "notify_app_project_invited", "notify_email_project_invited"},
    {"project_delete", "notify_app_project_deleted", "notify_email_project_deleted"},
    {"project_rename", "notify_app_project_renamed", "notify_email_project_renamed"},
    {"task_create", "notify_app_task_created", "notify_email_task_created"},
    {"task_delete", "notify_app_task_deleted", "notify_email_task_deleted"},
    {"task_assigned", "notify_app_task_assigned", "notify_email_task_assigned"},
    {"file_comment", "notify_app_file_comments", "notify_email_file_comments"},
}};

// A linear scan of the 13 entries that returns the first match; the pointer refers into the static
// table, so it never dangles.
const Routing* findRouting(std::string_view type) {
  for (const Routing& r : kRouting) {
    if (r.Type == type) {
      return &r;
    }
  }
  return nullptr;
}

}  // namespace

// Subject and IsSent are not written.
boost::json::value ToJson(const NotificationMessage& n) {
  return boost::json::object{{"id", n.ID},
                             {"sender", n.Sender},
                             {"message", n.Message},
                             {"receiver", n.Receiver},
                             {"app", n.App},
                             {"type", n.NotificationType},
                             {"item", n.ItemID},
                             {"is_read", n.IsRead},
                             {"created", n.Created}};
}

boost::json::value ToJson(const std::vector<NotificationMessage>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const NotificationMessage& n : list) {
    out.push_back(ToJson(n));
  }
  return out;
}

// Returns the whole table in declaration order, as a view that needs no copy.
std::span<const DefaultSwitch> DefaultNotifications() { return kDefaults; }

// Returns the first matching entry; a name absent from the table, such as a file_comment switch,
// gives nullopt.
std::optional<std::string_view> DefaultNotification(std::string_view name) {
  for (const DefaultSwitch& d : kDefaults) {
    if (d.Name == name) {
      return d.Value;
    }
  }
  return std::nullopt;
}

// Copies each default into an owning Preference, in table order, so the rows no longer depend on
// the views of the literals.
std::vector<Preference> DefaultNotificationPreferences() {
  std::vector<Preference> out;
  out.reserve(kDefaults.size());
  for (const DefaultSwitch& d : kDefaults) {
    out.push_back(Preference{kSystemUserID, kCategoryDefaultNotifications, std::string(d.Name),
                             std::string(d.Value)});
  }
  return out;
}

std::optional<std::string_view> AppNotificationPreference(std::string_view notificationType) {
  const Routing* r = findRouting(notificationType);
  return r ? std::optional(r->App) : std::nullopt;
}

std::optional<std::string_view> EmailNotificationPreference(std::string_view notificationType) {
  const Routing* r = findRouting(notificationType);
  return r ? std::optional(r->Email) : std::nullopt;
}

// Returns early on nothing: an unknown type leaves both names empty, and the && operators below
// then yield false without reading any switch.
NotificationDelivery RouteNotification(const std::vector<Preference>& switches,
                                       std::string_view notificationType) {
  const auto pushName = AppNotificationPreference(notificationType);
  const auto mailName = EmailNotificationPreference(notificationType);
  // The value in force for a name: the first stored row that carries it, else the built-in.
  auto valueOf = [&](std::string_view name) -> std::optional<std::string_view> {
    // The first stored row wins, so when a name appears twice the later duplicates are ignored.
    // The view points into switches, which outlives this call.
    for (const Preference& p : switches) {
      if (p.Name == name) {
        return std::string_view(p.Value);
      }
    }
    // With no stored row, the built-in decides. With neither, nullopt compares unequal to "true"
    // and the channel stays off.
    return DefaultNotification(name);
  };
  NotificationDelivery d;
  // Example: for "project_rename" and no stored rows, the default "false" gives Push false. A
  // stored row "notify_app_project_renamed" = "true" gives Push true. The text "True" would not
  // count.
  d.Push = pushName && valueOf(*pushName) == "true";
  d.Email = mailName && valueOf(*mailName) == "true";
  return d;
}

}  // namespace orvalis
