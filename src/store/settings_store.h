// The store interface for user and system preferences: name and value pairs by user and
// category in the table preferences.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/preference.h"

namespace orvalis {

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
};

using SettingsStorePtr = std::shared_ptr<SettingsStore>;

}  // namespace orvalis
