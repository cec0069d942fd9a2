/*
 * Stores per-user preferences as (user, category, name, value) rows, and keeps a single versioned
 * row of system settings. Notification preferences fall back from the user's own rows to the
 * system user's default rows, and then to built-in defaults. System settings change by a
 * read-modify-write inside a transaction, with the row locked by FOR UPDATE. The change callback
 * and the version bump therefore work on the same row.
 */
#include "store/sqlstore/settings_store.h"

#include "domain/notification.h"

namespace orvalis::sqlstore {
namespace {

using platform::mysql::Row;

Preference scanPreference(const Row& r) {
  return Preference{r.Text(0), r.Text(1), r.Text(2), r.Text(3)};
}

}  // namespace

std::expected<void, StoreError> settingsRepository::AddToPreferences(std::string_view userID,
                                                                     std::string_view category,
                                                                     std::string_view name,
                                                                     std::string_view value) {
  // Plain insert with no duplicate handling: if a row with the same unique key exists, the
  // database error is returned and the stored value stays as it was.
  auto r = Db->Exec("INSERT INTO preferences (user_id, category, name, value) VALUES (?, ?, ?, ?)",
                    {userID, category, name, value});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::vector<Preference>, StoreError> settingsRepository::GetNotifications(
    std::string_view userID, std::string_view category) {
  // Each stage passes an error back at once, and only an empty successful result moves on to the
  // next stage. The fallback reads the default-notifications category, not the category asked for.
  auto own = GetPreferences(userID, category);
  if (!own || !own->empty()) return own;
  auto system = GetPreferences(kSystemUserID, kCategoryDefaultNotifications);
  if (!system || !system->empty()) return system;
  return DefaultNotificationPreferences();
}

std::expected<std::vector<Preference>, StoreError> settingsRepository::GetPreferences(
    std::string_view userID, std::string_view category) {
  auto rows = Db->Query(
      "SELECT user_id, category, name, value FROM preferences WHERE user_id = ? AND category = ?",
      {userID, category});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Preference> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scanPreference(r));
  return out;
}

std::expected<void, StoreError> settingsRepository::UpdatePreferences(
    const std::vector<Preference>& preferences) {
  // One statement per row, relying on the unique (user_id, category, name) key; no transaction,
  // so rows written before a failure stay written.
  for (const Preference& p : preferences) {
    // Value is bound twice, once for the insert and once for the update clause. An empty list
    // writes nothing and succeeds.
    auto r = Db->Exec(
        "INSERT INTO preferences (user_id, category, name, value) VALUES (?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE value = ?",
        {p.UserID, p.Category, p.Name, p.Value, p.Value});
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

namespace {

// The one row of system_settings; the migration makes it.
constexpr std::int64_t kSystemSettingsRow = 1;

// forUpdate adds FOR UPDATE, which holds the row lock only when called inside a transaction, as
// ChangeSystemSettings does.
std::expected<SystemSettingsRow, StoreError> readSystemSettings(platform::mysql::Pool& db,
                                                                bool forUpdate) {
  auto row = db.QueryOne(forUpdate
                             ? "SELECT version, settings FROM system_settings WHERE id = ? FOR UPDATE"
                             : "SELECT version, settings FROM system_settings WHERE id = ?",
                         {kSystemSettingsRow});
  if (!row) return std::unexpected(row.error());
  return SystemSettingsRow{row->Int64(0), row->Text(1)};
}

}  // namespace

std::expected<std::int64_t, StoreError> settingsRepository::GetSystemSettingsVersion() {
  auto row = Db->QueryOne("SELECT version FROM system_settings WHERE id = ?", {kSystemSettingsRow});
  if (!row) return std::unexpected(row.error());
  return row->Int64(0);
}

std::expected<SystemSettingsRow, StoreError> settingsRepository::GetSystemSettings() {
  return readSystemSettings(*Db, false);
}

std::expected<SystemSettingsRow, StoreError> settingsRepository::ChangeSystemSettings(
    const std::function<std::optional<std::string>(const SystemSettingsRow&)>& change) {
  SystemSettingsRow out;
  auto done = Db->InTransaction([&]() -> std::expected<void, StoreError> {
    auto current = readSystemSettings(*Db, true);
    if (!current) return std::unexpected(current.error());
    out = std::move(*current);
    auto next = change(out);
    // A callback that returns no value means there is nothing to write. The transaction ends with
    // success, and the caller gets the row as it was read.
    if (!next) return {};
    auto written =
        Db->Exec("UPDATE system_settings SET version = version + 1, settings = ? WHERE id = ?",
                 {*next, kSystemSettingsRow});
    if (!written) return std::unexpected(written.error());
    // Mirrors the SQL increment so the result matches the stored row; for example, version 7
    // becomes 8, alongside the new settings.
    out.Version += 1;
    out.Settings = std::move(*next);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace orvalis::sqlstore
