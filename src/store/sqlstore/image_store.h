// Brand images and account photos in MySQL.
#pragma once

#include "platform/mysql/pool.h"
#include "store/image_store.h"

namespace orvalis::sqlstore {

class imageRepository final : public ImageStore {
 public:
  explicit imageRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

  std::expected<StoredImage, StoreError> GetImage(std::string_view name) override;
  std::expected<void, StoreError> PutImage(const StoredImage& image) override;
  std::expected<bool, StoreError> AddImageIfMissing(const StoredImage& image) override;
  std::expected<bool, StoreError> DeleteImage(std::string_view name) override;

  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
