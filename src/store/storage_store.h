// The store interface for storage-node records (table file_storage). Nothing reads the table;
// a node's rows are deleted with its drive by FileStore::DeleteDrive.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "domain/errors.h"

namespace orvalis {

class StorageStore {
 public:
  virtual ~StorageStore() = default;

  // Records a new node of the type code (LocalStorage, S3Storage) created now; its new ID.
  virtual std::expected<std::string, StoreError> Create(std::string_view title,
                                                        std::string_view description,
                                                        int storageType) = 0;
};

using StorageStorePtr = std::shared_ptr<StorageStore>;

}  // namespace orvalis
