// Brand images and account photos in MySQL. The pictures served most (the brand images, the
// photos of a busy page) are kept in memory once read, and served from there while the row's
// time of storing is unchanged: one read of an indexed column a request instead of the blob.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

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

 private:
  void keep(const StoredImage& image);

  // Pictures up to this size are kept, this many bytes of them at most.
  static constexpr std::size_t kKeptImageBytes = 1 << 20;
  static constexpr std::size_t kKeptTotalBytes = 32 << 20;
  std::mutex keptMutex_;
  std::unordered_map<std::string, StoredImage> kept_;
  std::size_t keptBytes_ = 0;
};

}  // namespace orvalis::sqlstore
