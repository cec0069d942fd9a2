// The store interface for user and system preferences (name and value pairs by user and
// category in the table preferences) and for the system settings that every process of the
// site shares (one versioned document in the table system_settings).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/preference.h"

namespace orvalis {

// The stored system settings: their JSON document and the version that every change moves.
// Version 0: nothing was ever stored (the document is then empty).
struct SystemSettingsRow {
  std::int64_t Version = 0;
  std::string Settings;
};

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // Inserts one row. A second row for the same user, category and name is a Conflict.
  virtual std::expected<void, StoreError> AddToPreferences(std::string_view userID,
                                                           std::string_view category,
                                                           std::string_view name,
                                                           std::string_view value) = 0;
  // The switches in force for the user: the user's rows of the category; when there are none,
  // the stored system defaults (user "0", "default_notifications"); when there are none either,
  // the built-in defaults as rows of user "0". The sources are never merged.
  virtual std::expected<std::vector<Preference>, StoreError> GetNotifications(
      std::string_view userID, std::string_view category) = 0;
  // The user's rows of the category as the database returns them; empty when there are none.
  virtual std::expected<std::vector<Preference>, StoreError> GetPreferences(
      std::string_view userID, std::string_view category) = 0;
  // Writes each record in order, replacing the value of an existing row of the same user,
  // category and name. Stops at the first failure; rows written before it stay written.
  virtual std::expected<void, StoreError> UpdatePreferences(
      const std::vector<Preference>& preferences) = 0;

  // The version of the stored system settings alone (the cheap check of a watcher).
  virtual std::expected<std::int64_t, StoreError> GetSystemSettingsVersion() = 0;
  // The stored system settings.
  virtual std::expected<SystemSettingsRow, StoreError> GetSystemSettings() = 0;
  // Locks the row and hands it to `change`: when that gives a document, it is stored with the
  // version moved by one, in the same transaction, so that changes made at once by several
  // processes follow each other and none undoes another. Gives the row as it then stands.
  virtual std::expected<SystemSettingsRow, StoreError> ChangeSystemSettings(
      const std::function<std::optional<std::string>(const SystemSettingsRow&)>& change) = 0;
};

using SettingsStorePtr = std::shared_ptr<SettingsStore>;

}  // namespace orvalis
