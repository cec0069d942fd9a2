// Storage-node records in MySQL.
#pragma once

#include "platform/mysql/pool.h"
#include "store/storage_store.h"

namespace orvalis::sqlstore {

// StorageStore kept in MySQL; its one operation runs on the pool handle it holds.
class storageRepository final : public StorageStore {
 public:
  explicit storageRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

  std::expected<std::string, StoreError> Create(std::string_view title,
                                                std::string_view description,
                                                int storageType) override;

  // Pool handle moved in by the constructor; Create runs its insert through it.
  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
