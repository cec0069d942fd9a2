// The store interface for notification records. Its operations are added with the area.
#pragma once

#include <memory>

namespace orvalis {

class NotificationStore {
 public:
  virtual ~NotificationStore() = default;
};

using NotificationStorePtr = std::shared_ptr<NotificationStore>;

}  // namespace orvalis
