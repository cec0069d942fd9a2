// The system settings: appearance and brand images, the e-mail server, the security settings
// and the default notification preferences.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "domain/errors.h"
#include "domain/preference.h"
#include "domain/user.h"

namespace orvalis {

class App;

// A copy of the configuration, read under the lock.
ServerConfig ConfigSnapshot(App& app);
// Replaces the whole appearance section (absent values take their defaults).
std::optional<AppError> UpdateAppearances(App& app, const AppearanceSettings& in);
// Stores the picture as the brand image of the kind ("logo", "favicon", "background"), in PNG
// form; 400 "Bad request" for another kind, 400 "Failed to save image" for a picture that
// cannot be decoded, is too large decoded or cannot be written.
std::optional<AppError> SaveCustomBrandImage(App& app, std::string_view bytes,
                                             std::string_view kind);
// The file to serve for the kind: the stored image, else the front-end's own; 400 "Bad
// request" for an unknown kind, 400 "Failed to load image" when it cannot be examined.
std::expected<std::string, AppError> GetCustomBrandImage(App& app, std::string_view kind);
// Deletes the stored image of the kind; 403 "can't remove default logo" when there is none.
std::optional<AppError> RemoveAppearanceImage(App& app, std::string_view kind);
// The e-mail section with the password shown as "********".
EmailSettings GetEmailServer(App& app);
// Replaces the e-mail section; a password of "********" keeps the stored one.
std::optional<AppError> UpdateEmailServer(App& app, const EmailSettings& in);
// Connects and logs in with the current e-mail section; 500 with the error's text.
std::expected<bool, AppError> TestEmailServerConnection(App& app);
// Replaces the password policy and, when given, the session length, which must be a whole
// number of days from 1 to 3650 (400 "Bad request" otherwise, nothing changed).
std::optional<AppError> UpdateSecuritySettings(App& app, const PasswordSettings& password,
                                               const std::optional<std::string>& sessionLength);
// The default notification preferences in force: the built-in ones that no stored row
// overrides, then the stored rows of user "0"; 400 "Bad request".
std::expected<std::vector<Preference>, AppError> GetPreferences(App& app);
// Stores default notification preferences; every entry must be of user "0" (400 "Invalid
// user id", nothing written); 400 "Bad request" when a write fails.
std::optional<AppError> UpdatePreferences(App& app, const User& user,
                                          const std::vector<Preference>& preferences);

// The file name of a brand image kind ("logo" -> "logo.png"); none for another kind.
std::optional<std::string_view> BrandImageFileName(std::string_view kind);

}  // namespace orvalis
