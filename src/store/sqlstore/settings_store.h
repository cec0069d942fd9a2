// Preferences and the system settings in MySQL.
#pragma once

#include "platform/mysql/pool.h"
#include "store/settings_store.h"

namespace orvalis::sqlstore {

// Implements SettingsStore over the MySQL pool held in Db; every method queries it directly, and
// no state is kept between calls.
class settingsRepository final : public SettingsStore {
 public:
  explicit settingsRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

  std::expected<void, StoreError> AddToPreferences(std::string_view userID,
                                                   std::string_view category,
                                                   std::string_view name,
                                                   std::string_view value) override;
  // Returns the user's rows for the category, or the system defaults when the user has none;
  // errors are passed on and never replaced by defaults.
  std::expected<std::vector<Preference>, StoreError> GetNotifications(
      std::string_view userID, std::string_view category) override;
  std::expected<std::vector<Preference>, StoreError> GetPreferences(
      std::string_view userID, std::string_view category) override;
  std::expected<void, StoreError> UpdatePreferences(
      const std::vector<Preference>& preferences) override;
  std::expected<std::int64_t, StoreError> GetSystemSettingsVersion() override;
  std::expected<SystemSettingsRow, StoreError> GetSystemSettings() override;
  // The callback gets the locked current row and returns the new settings text, or nothing to
  // leave both the row and its version unchanged.
  std::expected<SystemSettingsRow, StoreError> ChangeSystemSettings(
      const std::function<std::optional<std::string>(const SystemSettingsRow&)>& change) override;

  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
