// The store interface for storage-node records. Its operations are added with the area.
#pragma once

#include <memory>

namespace orvalis {

class StorageStore {
 public:
  virtual ~StorageStore() = default;
};

using StorageStorePtr = std::shared_ptr<StorageStore>;

}  // namespace orvalis
