// The metadata store: it has no operations and nothing calls through it; its repository only
// holds the shared pool like the others.
#pragma once

#include <memory>

namespace orvalis {

class MetaStore {
 public:
  virtual ~MetaStore() = default;
};

using MetaStorePtr = std::shared_ptr<MetaStore>;

}  // namespace orvalis
