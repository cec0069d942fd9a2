// The store interface for the activity log. The statistics reads over the same table join it
// with their area.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "domain/activity.h"
#include "domain/errors.h"
#include "domain/file.h"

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
};

using ActivityStorePtr = std::shared_ptr<ActivityStore>;

}  // namespace orvalis
