// The system settings: appearance and brand images, the e-mail server, the security settings
// and the default notification preferences.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "domain/errors.h"
#include "domain/preference.h"
#include "domain/user.h"
#include "store/image_store.h"

namespace platform::http {
class FormFile;
}

namespace orvalis {

class App;

// A copy of the configuration, read under the lock.
ServerConfig ConfigSnapshot(App& app);

// ---- The shared system settings (app/settings_sync.cpp) ----
// Makes one change of the system settings: on the stored ones, in one transaction that moves
// their version, then in the running configuration; without MySQL on config.json. 500 "Failed
// to update configuration" when it cannot be saved (nothing changed then).
std::optional<AppError> ChangeSystemSettings(App& app,
                                             const std::function<void(ServerConfig&)>& change);
// At start: on the first start after an upgrade the shared sections of config.json are stored
// (once for the site); then the stored ones are put into the running configuration. The error
// text (safe to log) when the database cannot be read.
std::optional<std::string> LoadSystemSettings(App& app);
// Reads the version of the stored settings every period on a thread of its own and takes the
// settings again when it moved (another process changed them).
void WatchSystemSettings(App& app, std::chrono::milliseconds every = std::chrono::seconds(1));
// At start: brand images and account photos that earlier versions kept under the data
// directory are stored in the database (where none of the name is yet) and renamed aside with
// ".taken-over", so that no process takes them again.
void TakeOverImageFiles(App& app);

// The most bytes a stored brand image or photo may have: the upload limit of both.
inline constexpr std::uint64_t kStoredImageLimit = 10ull << 20;
// The bytes of an uploaded part, from memory or its spool file; the error text.
std::expected<std::string, std::string> FormFileBytes(const platform::http::FormFile& part);
// Replaces the whole appearance section (absent values take their defaults).
std::optional<AppError> UpdateAppearances(App& app, const AppearanceSettings& in);
// Stores the picture as the brand image of the kind ("logo", "favicon", "background"), in PNG
// form; 400 "Bad request" for another kind, 400 "Failed to save image" for a picture that
// cannot be decoded, is too large decoded or cannot be written.
std::optional<AppError> SaveCustomBrandImage(App& app, std::string_view bytes,
                                             std::string_view kind);
// What to serve for a brand image kind: the stored image, else the front-end's file.
struct BrandImage {
  std::optional<StoredImage> Stored;
  std::string FallbackPath;
};
// The image to serve for the kind; 400 "Bad request" for an unknown kind, 400 "Failed to load
// image" when the stored one cannot be read.
std::expected<BrandImage, AppError> GetCustomBrandImage(App& app, std::string_view kind);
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
// The name a brand image is stored under ("brand/logo.png").
std::string BrandImageName(std::string_view fileName);

}  // namespace orvalis
