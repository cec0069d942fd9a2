// The activity log in MySQL.
#pragma once

#include "platform/mysql/pool.h"
#include "store/activity_store.h"

namespace orvalis::sqlstore {

class activityRepository final : public ActivityStore {
 public:
  explicit activityRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

  std::expected<void, StoreError> CreateActivity(std::string_view userID, std::string_view app,
                                                 std::string_view activityType,
                                                 std::string_view parentID,
                                                 std::string_view itemID,
                                                 std::string_view parameters) override;
  std::expected<std::vector<Activity>, StoreError> GetActivityByType(
      std::string_view activityType, std::string_view id, std::int64_t start,
      std::int64_t end) override;
  std::expected<std::vector<Activity>, StoreError> GetFileActivity(const File& file) override;

  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
