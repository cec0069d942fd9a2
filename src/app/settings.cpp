// System settings: appearance, brand images, the e-mail server, the password policy and
// session length, and the default notification preferences. A configuration change is made on
// a copy under the configuration lock and swapped in only once the file is written, so a save
// that fails leaves the file and the running server as they were.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "app/app.h"
#include "app/errors.h"
#include "app/settings.h"
#include "domain/notification.h"
#include "platform/image/thumbnail.h"
#include "shared/ovmail/ovmail.h"
#include "store/settings_store.h"

namespace orvalis {
namespace {

// Each change is made on a copy of the configuration under the configuration lock, saved
// with UpdateConfig and swapped in only then: a failed save (500 "Failed to update
// configuration") leaves the file and the running configuration as they were.
std::optional<AppError> changeConfig(App& app, const std::function<void(ServerConfig&)>& change);
// The brand directory joined with the file name, by plain concatenation.
std::string brandImagePath(App& app, std::string_view fileName);

const AppError kFailedToUpdateConfiguration{"Failed to update configuration", 500};
constexpr std::string_view kMaskedPassword = "********";
constexpr std::int64_t kMaxSessionLengthDays = 3650;

// A session length as the settings page may set it: a whole number of days, 1 to 3650.
bool validSessionLength(std::string_view text) {
  if (text.empty() || text.size() > 4) return false;
  std::int64_t days = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    days = days * 10 + (c - '0');
  }
  return days >= 1 && days <= kMaxSessionLengthDays;
}

enum class FileState { Exists, Missing, Unknown };

FileState examine(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return FileState::Exists;
  if (errno == ENOENT) return FileState::Missing;
  error = path + ": " + std::strerror(errno);
  return FileState::Unknown;
}

}  // namespace

std::optional<std::string_view> BrandImageFileName(std::string_view kind) {
  if (kind == "logo") return "logo.png";
  if (kind == "favicon") return "favicon.png";
  if (kind == "background") return "background.png";
  return std::nullopt;
}

namespace {

std::optional<AppError> changeConfig(App& app, const std::function<void(ServerConfig&)>& change) {
  std::unique_lock lock(*app.ConfigStore.Mutex);
  ServerConfig next = *app.ConfigStore.Config;
  change(next);
  if (app.ConfigStore.UpdateConfig(next)) return kFailedToUpdateConfiguration;  // logged there
  *app.ConfigStore.Config = std::move(next);
  return std::nullopt;
}

}  // namespace

ServerConfig ConfigSnapshot(App& app) {
  std::shared_lock lock(*app.ConfigStore.Mutex);
  return *app.ConfigStore.Config;
}

std::optional<AppError> UpdateAppearances(App& app, const AppearanceSettings& in) {
  return changeConfig(app, [&](ServerConfig& c) { c.AppearanceSettings = in; });
}

namespace {

std::string brandImagePath(App& app, std::string_view fileName) {
  std::shared_lock lock(*app.ConfigStore.Mutex);
  return app.ConfigStore.Config->FileSettings.BrandDir.value_or("") + std::string(fileName);
}

}  // namespace

std::optional<AppError> SaveCustomBrandImage(App& app, std::string_view bytes,
                                             std::string_view kind) {
  const AppError failed{"Failed to save image", 400};
  const auto name = BrandImageFileName(kind);
  if (!name) return kBadRequest;
  platform::image::ThumbnailOptions limits;
  limits.MaxDecodedBytes = app.Limits.ThumbnailMaxDecodedBytes;
  auto png = platform::image::ReencodeAsPng(bytes, limits);
  if (!png) return FromFailure("brand image " + std::string(kind) + ": " + png.error().text, failed);
  if (auto err = WriteFileAtomic(brandImagePath(app, *name), *png))
    return FromFailure(*err, failed);
  return std::nullopt;
}

std::expected<std::string, AppError> GetCustomBrandImage(App& app, std::string_view kind) {
  const AppError failed{"Failed to load image", 400};
  const auto name = BrandImageFileName(kind);
  if (!name) return std::unexpected(kBadRequest);
  std::string path = brandImagePath(app, *name);
  std::string error;
  switch (examine(path, error)) {
    case FileState::Exists:
      return path;
    case FileState::Missing:
      return app.Server.FrontendDir + "/" + std::string(*name);
    case FileState::Unknown:
      break;
  }
  return std::unexpected(FromFailure(error, failed));
}

std::optional<AppError> RemoveAppearanceImage(App& app, std::string_view kind) {
  const auto name = BrandImageFileName(kind);
  if (!name) return kBadRequest;
  const AppError failed{"failed to remove " + std::string(*name), 400};
  const std::string path = brandImagePath(app, *name);
  std::string error;
  switch (examine(path, error)) {
    case FileState::Missing:
      return AppError{"can't remove default logo", 403};
    case FileState::Unknown:
      return FromFailure(error, failed);
    case FileState::Exists:
      break;
  }
  if (::unlink(path.c_str()) != 0) {
    return FromFailure(path + ": " + std::strerror(errno), failed);
  }
  return std::nullopt;
}

EmailSettings GetEmailServer(App& app) {
  EmailSettings shown = ConfigSnapshot(app).EmailSettings;
  // Never revealed, not even whether one is stored: a form sent back unchanged keeps it.
  shown.SMTPPassword = std::string(kMaskedPassword);
  return shown;
}

std::optional<AppError> UpdateEmailServer(App& app, const EmailSettings& in) {
  return changeConfig(app, [&](ServerConfig& c) {
    EmailSettings next = in;
    if (next.SMTPPassword && *next.SMTPPassword == kMaskedPassword) {
      next.SMTPPassword = c.EmailSettings.SMTPPassword;
    }
    c.EmailSettings = std::move(next);
  });
}

std::expected<bool, AppError> TestEmailServerConnection(App& app) {
  const EmailSettings mail = ConfigSnapshot(app).EmailSettings;
  ovmail::SMTPConfig smtp;
  smtp.ConnectionSecurity = mail.ConnectionSecurity.value_or("");
  smtp.Server = mail.SMTPServer.value_or("");
  smtp.Port = mail.SMTPPort.value_or("");
  smtp.Username = mail.SMTPUsername.value_or("");
  smtp.Password = mail.SMTPPassword.value_or("");
  smtp.EnableSMTPAuth = mail.EnableSMTPAuth.value_or(false);
  auto ok = ovmail::TestConnection(smtp);
  if (!ok) {
    ovlog::Error("%s", ok.error());
    return std::unexpected(AppError{ok.error(), 500});
  }
  return true;
}

std::optional<AppError> UpdateSecuritySettings(App& app, const PasswordSettings& password,
                                               const std::optional<std::string>& sessionLength) {
  // An empty or broken length would make every later sign-in fail: refuse it up front.
  if (sessionLength && !validSessionLength(*sessionLength)) return kBadRequest;
  return changeConfig(app, [&](ServerConfig& c) {
    c.PasswordSettings = password;
    if (sessionLength) c.ServerSettings.SessionLengthInDays = *sessionLength;
  });
}

std::expected<std::vector<Preference>, AppError> GetPreferences(App& app) {
  if (!app.Store.Settings) return std::unexpected(FromFailure("settings: no store", kBadRequest));
  auto stored = app.Store.Settings->GetPreferences(kSystemUserID, kCategoryDefaultNotifications);
  if (!stored) return std::unexpected(FromStore(stored.error(), kBadRequest));
  std::unordered_set<std::string> storedNames;
  for (const Preference& p : *stored) storedNames.insert(p.Name);
  std::vector<Preference> out;
  out.reserve(DefaultNotifications().size() + stored->size());
  for (const DefaultSwitch& d : DefaultNotifications()) {
    if (storedNames.contains(std::string(d.Name))) continue;
    out.push_back(Preference{kSystemUserID, kCategoryDefaultNotifications, std::string(d.Name),
                             std::string(d.Value)});
  }
  out.insert(out.end(), std::make_move_iterator(stored->begin()),
             std::make_move_iterator(stored->end()));
  return out;
}

std::optional<AppError> UpdatePreferences(App& app, const User& /*user*/,
                                          const std::vector<Preference>& preferences) {
  for (const Preference& p : preferences) {
    if (p.UserID != kSystemUserID) return AppError{"Invalid user id", 400};
  }
  if (!app.Store.Settings) return FromFailure("settings: no store", kBadRequest);
  if (auto done = app.Store.Settings->UpdatePreferences(preferences); !done) {
    return FromStore(done.error(), kBadRequest);
  }
  return std::nullopt;
}

}  // namespace orvalis
