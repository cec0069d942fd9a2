// Accounts: administration, the own profile and photos, registration and password-reset links,
// two-factor sign-in, and the password rules and hashing they share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/errors.h"
#include "domain/mfa.h"
#include "domain/preference.h"
#include "domain/user.h"
#include "platform/http/multipart.h"
#include "store/image_store.h"

namespace orvalis {

class App;

// ---- Users: administration, own profile and photos, account links, two-factor ----
// Draws the new account's initials picture and records it; failures are only logged.
void CreatePhoto(App& app, const std::string& userID, const std::string& firstName);
// Every account's visible fields; 404 "Not found".
std::expected<std::vector<User>, AppError> GetUsers(App& app);
// An invited account: role "system_user", a random password nobody knows, the initials
// picture, and a registration link mailed in the background. 411 for a missing address,
// username, name or last name; 404 "Failed to create user" when the insert is refused.
std::expected<User, AppError> CreateUser(App& app, NewUser in);
// Writes address (lower-cased), role, names and quota; the account as read back, none for an
// ID that matches no account.
std::expected<std::optional<User>, AppError> EditUser(App& app, UserPatch in);
// Toggles the account's deactivation and ends every session of it either way.
std::expected<User, AppError> DeactivateUser(App& app, std::string_view id);
// Mails the account a fresh password link; its password stays until the link is used.
std::optional<AppError> ResetUserPassword(App& app, const User& admin, std::string_view id);
// Another account's picture: the account `id` names, the form's part "file".
std::expected<std::string, AppError> UploadUsersPhoto(App& app, std::string_view id,
                                                      platform::http::MultipartForm& form);
// The password policy of the settings, read at every check; 400 with the rule that failed.
std::optional<AppError> isValidPassword(App& app, std::string_view password);
std::optional<AppError> UpdateName(App& app, std::string_view id, std::string_view name,
                                   std::string_view lastname);
std::optional<AppError> UpdateEmail(App& app, std::string_view id, std::string_view email);
// Checks the old password first, then the policy; then ends every session of the account but
// `currentKey` (the one the owner changed it in) and removes the account's open links.
std::optional<AppError> UpdatePassword(App& app, std::string_view password,
                                       std::string_view oldPassword, const User& user,
                                       std::string_view currentKey);
std::optional<AppError> UpdateTimezone(App& app, const User& user,
                                       std::string_view automaticTimezone,
                                       std::string_view manualTimezone,
                                       std::string_view useAutomaticTimezone,
                                       std::string_view clockDisplay);
// The user's display settings, and notification switches completed with the defaults.
std::expected<Preferences, AppError> GetMyPreferences(App& app, const User& user);
// Writes the list when every element is the user's own; 400 "Invalid user id" otherwise.
std::optional<AppError> UpdateUserPreferences(App& app, const User& user,
                                              const std::vector<Preference>& list);
// Replaces the user's picture with the form part "file"; the new picture name.
std::expected<std::string, AppError> UploadPhoto(App& app, const User& user,
                                                 platform::http::MultipartForm& form);
// The stored picture of the name and the type it is served as (an image type, else
// application/octet-stream); 404 "Not found" for any other name or a missing picture.
std::expected<std::pair<StoredImage, std::string>, AppError> PhotoFile(App& app,
                                                                       std::string_view name);
// Whether a name is of the form pictures are stored under ("Photo-" and a UUID with hyphens):
// only those are looked up, so no other stored image (a brand image) can be named.
bool IsPhotoName(std::string_view name);
// Whether the link token names a live link; 404 "Not found".
std::optional<AppError> IsValidLink(App& app, std::string_view token);
// Sets the account's password through the link, which is then used up.
std::optional<AppError> ResetPassword(App& app, std::string_view token, std::string_view password);
// A new authenticator secret for the user with its QR code, stored at once; refused (400)
// while two-factor sign-in is on, which must be switched off first; 400 "Failed to generate
// qr code".
std::expected<Mfa, AppError> GenerateMfa(App& app, const User& user);
// Switches two-factor sign-in on after a valid code of the stored secret; while it is on, no
// other secret replaces the active one (400). 400 "Failed to enable MFA". `client` is the caller's address, for the throttle of wrong codes.
std::optional<AppError> EnableMfa(App& app, const User& user, std::string_view token,
                                  std::string_view client);
// Switches it off; while it is on, only with a valid code of the active secret. 400 "Failed
// to disable MFA".
std::optional<AppError> DisableMfa(App& app, const User& user, std::string_view token,
                                   std::string_view client);
// bcrypt on the password pool; 503 "Service unavailable" when its queue is full.
std::expected<std::string, AppError> hashPassword(App& app, std::string password);
std::expected<bool, AppError> checkPassword(App& app, std::string hash, std::string password);
// Puts the form part "file" in place as the account's new picture, then drops the old one.
std::expected<std::string, AppError> replacePhoto(App& app, const User& account,
                                                  platform::http::MultipartForm& form);

// Whether a username can name the account's storage folder: one plain name, no separators,
// no "." or "..", no control characters.
bool IsValidUsername(std::string_view username);
// How the photo routes read their form: up to 1 MiB in memory, the rest spooled.
platform::http::MultipartLimits PhotoFormLimits();
// The whole body of a photo upload: larger ones are answered 413 before they are read.
inline constexpr std::uint64_t kPhotoUploadLimit = 10ull << 20;

}  // namespace orvalis
