// The signed-in user's own profile: names, address, password, time zone and clock display, and
// the preferences page.
#include <set>

#include "app/app.h"
#include "app/auth.h"
#include "app/errors.h"
#include "app/users.h"
#include "domain/notification.h"
#include "platform/json/json_writer.h"
#include "store/password_reset_store.h"
#include "store/settings_store.h"
#include "store/user_store.h"
#include "utils/lower_case.h"

namespace orvalis {
namespace {

// Logs the message at info level and turns it into an AppError with status 411. Every "is
// required" check in this file goes through it, so each refused empty field is logged before the
// caller sees the answer.
AppError required(std::string_view message) {
  ovlog::Info("%s", message);
  return AppError{std::string(message), 411};
}

}  // namespace

// The first name is checked before the last name, so when both are empty only "Name is required"
// comes back. A missing users store is reported as kNotFound, and nullopt means the store took
// both names.
std::optional<AppError> UpdateName(App& app, std::string_view id, std::string_view name,
                                   std::string_view lastname) {
  if (name.empty()) return required("Name is required");
  if (lastname.empty()) return required("Lastname is required");
  if (!app.Store.User) return FromFailure("users: no users store", kNotFound);
  if (auto r = app.Store.User->UpdateName(id, name, lastname); !r)
    return FromStore(r.error(), kNotFound);
  return std::nullopt;
}

std::optional<AppError> UpdateEmail(App& app, std::string_view id, std::string_view email) {
  if (email.empty()) return required("Email is required");
  if (!app.Store.User) return FromFailure("users: no users store", kNotFound);
  // What is stored is the LowerCase form of the address, not the text as sent.
  if (auto r = app.Store.User->UpdateEmail(id, utils::LowerCase(email)); !r) {
    return FromStore(r.error(), kNotFound);
  }
  return std::nullopt;
}

// The steps run in a fixed order: the two presence checks, the old password, the strength of the
// new one, hashing, the store write, removal of reset links, and then the other sessions. A wrong
// old password is therefore reported even when the new one would also be refused as weak.
std::optional<AppError> UpdatePassword(App& app, std::string_view password,
                                       std::string_view oldPassword, const User& user,
                                       std::string_view currentKey) {
  if (password.empty()) return required("Password is required");
  if (oldPassword.empty()) return required("Old password is required");
  // The expected carries two failures. An error means the comparison could not be made and is
  // passed on as it is, while false means a plain mismatch and gives the 411 answer below.
  auto matched = checkPassword(app, user.Password, std::string(oldPassword));
  if (!matched) return matched.error();
  if (!*matched) return AppError{"Old password is incorrect", 411};
  // isValidPassword answers with an error only when it refuses the password. That error is logged
  // at error level and returned unchanged.
  if (auto weak = isValidPassword(app, password)) {
    ovlog::Error("%s", weak->Message);
    return weak;
  }
  auto hash = hashPassword(app, std::string(password));
  if (!hash) return hash.error();
  if (!app.Store.User) return FromFailure("users: no users store", kNotFound);
  if (auto r = app.Store.User->UpdatePassword(user.ID, *hash); !r)
    return FromStore(r.error(), kNotFound);
  // A link mailed before the change would set the password back behind the owner's back.
  if (app.Store.PasswordReset) {
    // Without a reset store this step is skipped. If the deletion fails, kServerError is returned
    // after the new hash is already stored, and the other sessions are left in place.
    if (auto r = app.Store.PasswordReset->DeleteForUser(user.ID); !r) {
      return FromStore(r.error(), kServerError);
    }
  }
  // The outcome of removing the other sessions becomes the outcome of the whole change.
  return DeleteOtherSessions(app, user, currentKey);
}

// The three time zone fields are saved together as one serialized JSON object on the user record.
// The clock display is saved separately, as a display-settings preference. The writes are made one
// after the other, so a failed second write leaves the new time zone stored.
std::optional<AppError> UpdateTimezone(App& app, const User& user,
                                       std::string_view automaticTimezone,
                                       std::string_view manualTimezone,
                                       std::string_view useAutomaticTimezone,
                                       std::string_view clockDisplay) {
  if (!app.Store.User || !app.Store.Settings) {
    return FromFailure("profile: no users or settings store", kServerError);
  }
  // useAutomaticTimezone is kept as the text sent and is not read as a boolean.
  const boost::json::object zone{{"automaticTimezone", automaticTimezone},
                                 {"manualTimezone", manualTimezone},
                                 {"useAutomaticTimezone", useAutomaticTimezone}};
  if (auto r = app.Store.User->UpdateTimezone(user.ID, platform::json::Serialize(zone)); !r) {
    return FromStore(r.error(), "Failed to update timezone", 400);
  }
  const Preference clock{user.ID, kCategoryDisplaySettings, "clock_display",
                         std::string(clockDisplay)};
  if (auto r = app.Store.Settings->UpdatePreferences({clock}); !r) {
    return FromStore(r.error(), "Failed to update clock settings", 400);
  }
  return std::nullopt;
}

std::expected<Preferences, AppError> GetMyPreferences(App& app, const User& user) {
  if (!app.Store.Settings)
    return std::unexpected(FromFailure("profile: no settings store", kBadRequest));
  // Stored notification preferences win. Each default whose name is not stored is appended with
  // its default value; for example, with "email" stored and defaults "email" and "push", only
  // "push" is added.
  auto display = app.Store.Settings->GetPreferences(user.ID, kCategoryDisplaySettings);
  if (!display) return std::unexpected(FromStore(display.error(), kBadRequest));
  auto notifications = app.Store.Settings->GetPreferences(user.ID, kCategoryNotifications);
  if (!notifications) return std::unexpected(FromStore(notifications.error(), kBadRequest));
  // std::less<> lets contains() look up the string_view default names without building a
  // std::string for each.
  std::set<std::string, std::less<>> stored;
  for (const Preference& p : *notifications) stored.insert(p.Name);
  for (const DefaultSwitch& d : DefaultNotifications()) {
    if (!stored.contains(d.Name)) {
      notifications->push_back(
          Preference{user.ID, kCategoryNotifications, std::string(d.Name), std::string(d.Value)});
    }
  }
  return Preferences{std::move(*display), std::move(*notifications)};
}

std::optional<AppError> UpdateUserPreferences(App& app, const User& user,
                                              const std::vector<Preference>& list) {
  // A single entry for another user refuses the whole list before anything is written.
  for (const Preference& p : list) {
    if (p.UserID != user.ID) return AppError{"Invalid user id", 400};
  }
  if (!app.Store.Settings) return FromFailure("profile: no settings store", kBadRequest);
  if (auto r = app.Store.Settings->UpdatePreferences(list); !r)
    return FromStore(r.error(), kBadRequest);
  return std::nullopt;
}

}  // namespace orvalis
