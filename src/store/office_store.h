// The store interface for document editing records. Its operations are added with the area.
#pragma once

#include <memory>

namespace orvalis {

class OfficeStore {
 public:
  virtual ~OfficeStore() = default;
};

using OfficeStorePtr = std::shared_ptr<OfficeStore>;

}  // namespace orvalis
