// The store interface for the activity log. Its operations are added with the area.
#pragma once

#include <memory>

namespace orvalis {

class ActivityStore {
 public:
  virtual ~ActivityStore() = default;
};

using ActivityStorePtr = std::shared_ptr<ActivityStore>;

}  // namespace orvalis
