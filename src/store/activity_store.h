// The store interface for the activity log. The statistics reads over the same table join it
// with their area.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/activity.h"
#include "domain/errors.h"
#include "domain/file.h"
#include "domain/user.h"

namespace orvalis {

class ActivityStore {
 public:
  virtual ~ActivityStore() = default;

  // Inserts one event under a new ID, created now; `parameters` is the JSON text.
  virtual std::expected<void, StoreError> CreateActivity(std::string_view userID,
                                                         std::string_view app,
                                                         std::string_view activityType,
                                                         std::string_view parentID,
                                                         std::string_view itemID,
                                                         std::string_view parameters) = 0;
  // The events of one type of one user (or of everybody for "all") created strictly between
  // start and end; UserName is the username.
  virtual std::expected<std::vector<Activity>, StoreError> GetActivityByType(
      std::string_view activityType, std::string_view id, std::int64_t start,
      std::int64_t end) = 0;
  // A folder's history: the events of its direct children, then its own, each newest first;
  // a file's: its own. UserName is "name lastname".
  virtual std::expected<std::vector<Activity>, StoreError> GetFileActivity(const File& file) = 0;

  // ---- statistics (read only; `id` is a user's ID or "all", windows exclude both ends) ----

  // The events of one type of `id` created strictly between start and end, counted by the
  // local time of each in `user`'s zone: per hour (0-23) for timePeriod "today", per day of the
  // month (1-31) for "month", per month (1-12) otherwise. Buckets without events are absent; a
  // zone the tz database does not know fails.
  virtual std::expected<std::map<int, std::int64_t>, StoreError> GetActivityCount(
      const User& user, std::string_view activity, std::string_view timePeriod,
      std::string_view id, std::int64_t start, std::int64_t end) = 0;
  // The ten newest events of app "files" of `id`, without UserName.
  virtual std::expected<std::vector<Activity>, StoreError> GetRecentUserActivity(
      std::string_view id) = 0;
  // The events inside the window on files of one of the types (owned by `id`), counted per
  // event type; events whose file is gone are not counted. `userID` is not read.
  virtual std::expected<std::map<std::string, std::int64_t>, StoreError> GetFileTypeActivities(
      std::string_view userID, std::span<const std::string_view> types, std::string_view id,
      std::int64_t start, std::int64_t end) = 0;
  // "active": the users with an event today in `user`'s zone; "inactive": all other users.
  virtual std::expected<std::map<std::string, std::int64_t>, StoreError> GetRecentUserCount(
      const User& user) = 0;
};

using ActivityStorePtr = std::shared_ptr<ActivityStore>;

}  // namespace orvalis
