// The system settings that every process of a site shares: the appearance, the e-mail server,
// the password policy and the session length live in one versioned document in the database
// (the rest of config.json is each process's own start-up settings). A change is made on the
// stored document under its row lock and moves the version in the same transaction, so two
// administrators saving different sections through two processes lose neither; each process
// reads the version once a period and reads the document again when it moved. Without MySQL
// the settings stay in config.json, as they always were.
#include <mutex>
#include <shared_mutex>

#include <boost/json.hpp>

#include "app/app.h"
#include "app/errors.h"
#include "app/settings.h"
#include "platform/json/json_writer.h"
#include "platform/periodic_task.h"
#include "store/settings_store.h"

namespace orvalis {
namespace {

const AppError kFailedToUpdateConfiguration{"Failed to update configuration", 500};

// The shared sections of `from` put into `into`; the process's own settings stay.
void takeShared(ServerConfig& into, const ServerConfig& from) {
  into.EmailSettings = from.EmailSettings;
  into.PasswordSettings = from.PasswordSettings;
  into.AppearanceSettings = from.AppearanceSettings;
  into.ServerSettings.SessionLengthInDays = from.ServerSettings.SessionLengthInDays;
}

// The stored document: the shared sections in their config.json form.
std::string encodeShared(const ServerConfig& c) {
  boost::json::object root;
  // Of the server's section only the session length is the site's; the rest is each process's.
  root["ServerSettings"] = boost::json::object{
      {"SessionLengthInDays", ToJson(c.ServerSettings).at("SessionLengthInDays")}};
  root["EmailSettings"] = ToJson(c.EmailSettings);
  root["PasswordSettings"] = ToJson(c.PasswordSettings);
  root["AppearanceSettings"] = ToJson(c.AppearanceSettings);
  return platform::json::Serialize(root, 0);
}

// The shared sections of the stored document over `base`: a setting the document lacks or
// cannot give keeps base's value (logged), so that the next change writes a sound document.
ServerConfig decodeShared(std::string_view text, const ServerConfig& base) {
  ServerConfig stored = base;
  auto parsed = platform::json::ParseAll(text);
  if (!parsed) {
    ovlog::Error("system settings: %s", parsed.error());
  } else if (auto err = DecodeConfig(*parsed, stored)) {
    ovlog::Error("system settings: %s", *err);
  }
  ServerConfig out = base;
  takeShared(out, stored);
  out.SetDefaults();
  return out;
}

// Puts the shared sections into the running configuration; with `onlyNewer`, only when the
// version is later than what runs (another thread may have put a later one in meanwhile).
void applyShared(App& app, const ServerConfig& c, std::int64_t version, bool onlyNewer) {
  std::unique_lock lock(*app.ConfigStore.Mutex);
  if (onlyNewer && version <= app.SettingsVersion) return;
  takeShared(*app.ConfigStore.Config, c);
  app.SettingsVersion = version;
}

std::optional<AppError> changeConfigFile(App& app,
                                         const std::function<void(ServerConfig&)>& change) {
  std::unique_lock lock(*app.ConfigStore.Mutex);
  ServerConfig next = *app.ConfigStore.Config;
  change(next);
  if (app.ConfigStore.UpdateConfig(next)) return kFailedToUpdateConfiguration;  // logged there
  *app.ConfigStore.Config = std::move(next);
  return std::nullopt;
}

// Reads the stored settings again when their version moved.
void refreshSystemSettings(App& app, bool& failing) {
  auto version = app.Store.Settings->GetSystemSettingsVersion();
  if (!version) {
    // Said once per outage, not every period.
    if (!failing) ovlog::Warn("system settings: %s", version.error().detail);
    failing = true;
    return;
  }
  failing = false;
  std::int64_t seen = 0;
  {
    std::shared_lock lock(*app.ConfigStore.Mutex);
    seen = app.SettingsVersion;
  }
  if (*version == seen) return;
  auto row = app.Store.Settings->GetSystemSettings();
  if (!row) {
    ovlog::Warn("system settings: %s", row.error().detail);
    return;
  }
  // A later version yields to a save of this process made meanwhile; an earlier one (the
  // database put back from a backup) is taken as it is.
  applyShared(app, decodeShared(row->Settings, ConfigSnapshot(app)), row->Version,
              row->Version > seen);
}

// One warning at start naming the sections whose copy in config.json differs from the stored
// one, which is in force: an operator editing the file would otherwise wonder why nothing
// changed. Names only: the e-mail section holds the SMTP password.
void warnOfStaleFileCopies(const App& app, const ServerConfig& file, const ServerConfig& stored) {
  std::string differing;
  const auto check = [&differing](std::string_view name, bool same) {
    if (same) return;
    if (!differing.empty()) differing += ", ";
    differing += name;
  };
  check("ServerSettings.SessionLengthInDays",
        file.ServerSettings.SessionLengthInDays == stored.ServerSettings.SessionLengthInDays);
  check("EmailSettings", ToJson(file.EmailSettings) == ToJson(stored.EmailSettings));
  check("PasswordSettings", ToJson(file.PasswordSettings) == ToJson(stored.PasswordSettings));
  check("AppearanceSettings",
        ToJson(file.AppearanceSettings) == ToJson(stored.AppearanceSettings));
  if (differing.empty()) return;
  ovlog::Warn("%s/config.json: %s differ from the system settings stored in the database, which "
              "are in force (the copies in the file are not read; change them through the "
              "administrators' API or orvalis settings email)",
              app.ConfigStore.Dir, differing);
}

}  // namespace

std::optional<AppError> ChangeSystemSettings(App& app,
                                             const std::function<void(ServerConfig&)>& change) {
  if (!app.Store.Settings) return changeConfigFile(app, change);
  // Before anything was stored (a command run before the first start after an upgrade), the
  // change is made on the sections config.json gave, so that it takes those over too.
  const ServerConfig running = ConfigSnapshot(app);
  ServerConfig next;
  auto row = app.Store.Settings->ChangeSystemSettings(
      [&](const SystemSettingsRow& current) -> std::optional<std::string> {
        next = current.Version > 0 ? decodeShared(current.Settings, running) : running;
        change(next);
        next.SetDefaults();
        return encodeShared(next);
      });
  if (!row) return FromStore(row.error(), kFailedToUpdateConfiguration);
  applyShared(app, next, row->Version, true);
  return std::nullopt;
}

std::optional<std::string> LoadSystemSettings(App& app) {
  if (!app.Store.Settings) return std::nullopt;
  const ServerConfig running = ConfigSnapshot(app);
  bool tookOver = false;
  auto row = app.Store.Settings->ChangeSystemSettings(
      [&](const SystemSettingsRow& current) -> std::optional<std::string> {
        if (current.Version > 0) return std::nullopt;
        tookOver = true;
        return encodeShared(running);
      });
  if (!row) return "system settings: " + row.error().detail;
  if (tookOver) {
    ovlog::Info("system settings taken over from %s/config.json", app.ConfigStore.Dir);
  }
  const ServerConfig stored = decodeShared(row->Settings, running);
  if (!tookOver) warnOfStaleFileCopies(app, running, stored);
  applyShared(app, stored, row->Version, false);
  return std::nullopt;
}

void WatchSystemSettings(App& app, std::chrono::milliseconds every) {
  if (!app.Store.Settings) return;
  app.settingsWatch = std::make_shared<platform::PeriodicTask>(
      every, [&app, failing = false]() mutable { refreshSystemSettings(app, failing); });
}

}  // namespace orvalis
