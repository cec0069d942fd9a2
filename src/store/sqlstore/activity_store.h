// The activity log in MySQL.
#pragma once

#include "platform/mysql/pool.h"
#include "store/activity_store.h"

namespace orvalis::sqlstore {

// Implements ActivityStore over one MySQL pool and keeps no other state: every method runs its own
// queries on Db.
class activityRepository final : public ActivityStore {
 public:
  // The pool pointer is moved in and stays shared with any other holder of it.
  explicit activityRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

  // userID is written both as the acting and as the affected user of the new row.
  std::expected<void, StoreError> CreateActivity(std::string_view userID, std::string_view app,
                                                 std::string_view activityType,
                                                 std::string_view parentID,
                                                 std::string_view itemID,
                                                 std::string_view parameters) override;
  // An id of "all" lifts the user filter; start and end are exclusive bounds on the created time.
  std::expected<std::vector<Activity>, StoreError> GetActivityByType(
      std::string_view activityType, std::string_view id, std::int64_t start,
      std::int64_t end) override;
  // A folder's result also holds the events of its direct children, listed before its own.
  std::expected<std::vector<Activity>, StoreError> GetFileActivity(const File& file) override;

  // Statistics (statistics_store.cpp, GetRecentUserActivity beside the views).
  std::expected<std::map<int, std::int64_t>, StoreError> GetActivityCount(
      const User& user, std::string_view activity, std::string_view timePeriod,
      std::string_view id, std::int64_t start, std::int64_t end) override;
  std::expected<std::vector<Activity>, StoreError> GetRecentUserActivity(
      std::string_view id) override;
  std::expected<std::map<std::string, std::int64_t>, StoreError> GetFileTypeActivities(
      std::string_view userID, std::span<const std::string_view> types, std::string_view id,
      std::int64_t start, std::int64_t end) override;
  std::expected<std::map<std::string, std::int64_t>, StoreError> GetRecentUserCount(
      const User& user) override;

  // Every method dereferences it without a check, so it must not be null.
  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
