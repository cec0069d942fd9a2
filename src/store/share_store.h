// The store interface for public links. Its operations are added with the area.
#pragma once

#include <memory>

namespace orvalis {

class ShareStore {
 public:
  virtual ~ShareStore() = default;
};

using ShareStorePtr = std::shared_ptr<ShareStore>;

}  // namespace orvalis
