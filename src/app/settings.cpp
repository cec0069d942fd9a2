// System settings: appearance, brand images, the e-mail server, the password policy and
// session length, and the default notification preferences. The configuration sections are
// changed through ChangeSystemSettings (app/settings_sync.cpp), which stores them for every
// process of the site; brand images are stored in the database for the same reason.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "app/app.h"
#include "app/errors.h"
#include "app/settings.h"
#include "domain/notification.h"
#include "platform/http/multipart.h"
#include "platform/image/thumbnail.h"
#include "shared/ovmail/ovmail.h"
#include "store/image_store.h"
#include "store/settings_store.h"

namespace orvalis {
namespace {

// Shown in place of the stored SMTP password. A form that sends it back unchanged keeps the stored
// one (see UpdateEmailServer).
constexpr std::string_view kMaskedPassword = "********";
constexpr std::int64_t kMaxSessionLengthDays = 3650;

// A session length as the settings page may set it: a whole number of days, 1 to 3650.
bool validSessionLength(std::string_view text) {
  // At most four digits, so the sum stays at most 9999 and cannot overflow. Signs and spaces fail
  // the digit check. Examples: "30" gives 30 and passes, while "0" and "3651" fail the range
  // check.
  if (text.empty() || text.size() > 4) return false;
  std::int64_t days = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    days = days * 10 + (c - '0');
  }
  return days >= 1 && days <= kMaxSessionLengthDays;
}

// Wall-clock nanoseconds since the epoch, used as the stored brand image's stamp.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Unknown kinds give nullopt, which each caller below answers with kBadRequest before touching the
// store.
std::optional<std::string_view> BrandImageFileName(std::string_view kind) {
  if (kind == "logo") return "logo.png";
  if (kind == "favicon") return "favicon.png";
  if (kind == "background") return "background.png";
  return std::nullopt;
}

// The key under which a brand image lives in the image store.
std::string BrandImageName(std::string_view fileName) { return "brand/" + std::string(fileName); }

// An on-disk part is read into a buffer of its reported size until that buffer is full or a read
// returns 0. The result is cut to what was read, so a file shorter than reported gives fewer
// bytes. A read error is returned as is.
std::expected<std::string, std::string> FormFileBytes(const platform::http::FormFile& part) {
  if (part.InMemory()) return std::string(part.Bytes());
  auto reader = part.Open();
  if (!reader) return std::unexpected(reader.error());
  std::string out;
  out.resize(part.Size());
  std::size_t at = 0;
  while (at < out.size()) {
    auto n = reader->Read(out.data() + at, out.size() - at);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    at += *n;
  }
  out.resize(at);
  return out;
}

// Copies the configuration under a shared lock, so callers read one consistent version without
// holding the lock.
ServerConfig ConfigSnapshot(App& app) {
  std::shared_lock lock(*app.ConfigStore.Mutex);
  return *app.ConfigStore.Config;
}

std::optional<AppError> UpdateAppearances(App& app, const AppearanceSettings& in) {
  return ChangeSystemSettings(app, [&](ServerConfig& c) { c.AppearanceSettings = in; });
}

// Order: the kind is checked, then the upload is re-encoded as PNG under the decoded-size cap,
// then the size is checked, and only then is anything stored. Any decode failure answers 400
// "Failed to save image".
std::optional<AppError> SaveCustomBrandImage(App& app, std::string_view bytes,
                                             std::string_view kind) {
  const AppError failed{"Failed to save image", 400};
  const auto name = BrandImageFileName(kind);
  if (!name) return kBadRequest;
  platform::image::ThumbnailOptions limits;
  limits.MaxDecodedBytes = app.Limits.ThumbnailMaxDecodedBytes;
  auto png = platform::image::ReencodeAsPng(bytes, limits);
  if (!png) return FromFailure("brand image " + std::string(kind) + ": " + png.error().text, failed);
  // The PNG form of a photograph can be several times its upload (a 2.4 MB JPEG background is
  // over 20 MB as PNG). Past the stored images' cap, a format every browser shows is kept as
  // sent, and served as what it is.
  if (png->size() > kStoredImageLimit) {
    // The upload replaces the PNG only when it fits the cap itself and CheckPicture accepts it.
    if (bytes.size() > kStoredImageLimit || !platform::image::CheckPicture(bytes)) {
      return FromFailure("brand image " + std::string(kind) + ": too large as PNG", failed);
    }
    *png = std::string(bytes);
  }
  if (!app.Store.Images) return FromFailure("brand image: no store", failed);
  auto stored = app.Store.Images->PutImage({BrandImageName(*name), std::move(*png), nowNanos()});
  if (!stored) return FromStore(stored.error(), failed);
  return std::nullopt;
}

std::expected<BrandImage, AppError> GetCustomBrandImage(App& app, std::string_view kind) {
  const AppError failed{"Failed to load image", 400};
  const auto name = BrandImageFileName(kind);
  if (!name) return std::unexpected(kBadRequest);
  // Always carries the front-end file path as the fallback. Stored stays empty when there is no
  // store or no stored image. Any other store error is a failure.
  BrandImage out{std::nullopt, app.Server.FrontendDir + "/" + std::string(*name)};
  if (!app.Store.Images) return out;
  auto stored = app.Store.Images->GetImage(BrandImageName(*name));
  if (stored) {
    out.Stored = std::move(*stored);
  } else if (stored.error().kind != StoreError::Kind::NotFound) {
    return std::unexpected(FromStore(stored.error(), failed));
  }
  return out;
}

std::optional<AppError> RemoveAppearanceImage(App& app, std::string_view kind) {
  const auto name = BrandImageFileName(kind);
  if (!name) return kBadRequest;
  const AppError failed{"failed to remove " + std::string(*name), 400};
  if (!app.Store.Images) return FromFailure("brand image: no store", failed);
  auto removed = app.Store.Images->DeleteImage(BrandImageName(*name));
  if (!removed) return FromStore(removed.error(), failed);
  // A delete that removed nothing answers 403.
  if (!*removed) return AppError{"can't remove default logo", 403};
  return std::nullopt;
}

EmailSettings GetEmailServer(App& app) {
  EmailSettings shown = ConfigSnapshot(app).EmailSettings;
  // Never revealed, not even whether one is stored: a form sent back unchanged keeps it.
  shown.SMTPPassword = std::string(kMaskedPassword);
  return shown;
}

std::optional<AppError> UpdateEmailServer(App& app, const EmailSettings& in) {
  return ChangeSystemSettings(app, [&](ServerConfig& c) {
    EmailSettings next = in;
    // The mask keeps the current password. A form with no password stores none.
    if (next.SMTPPassword && *next.SMTPPassword == kMaskedPassword) {
      next.SMTPPassword = c.EmailSettings.SMTPPassword;
    }
    c.EmailSettings = std::move(next);
  });
}

// Absent settings are tried as empty strings and no auth. The library's error text is logged and
// returned with 500.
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
  // Password settings are always replaced. The session length changes only when one was sent.
  return ChangeSystemSettings(app, [&](ServerConfig& c) {
    c.PasswordSettings = password;
    if (sessionLength) c.ServerSettings.SessionLengthInDays = *sessionLength;
  });
}

// Defaults that have no stored entry come first, then the stored entries. Example: with defaults A
// and B and stored B, the result is A at its default value, then the stored B.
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
  // Every entry must belong to the system user. One that does not fails the whole batch with 400
  // before anything is written.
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
