// The store interface for the small pictures every process of the site serves: brand images
// and account photos, each a blob in the table stored_images under its name.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "domain/errors.h"

namespace orvalis {

struct StoredImage {
  std::string Name, Bytes;
  std::int64_t ModifiedNanos = 0;  // when it was stored, for Last-Modified and the entity tag
};

class ImageStore {
 public:
  virtual ~ImageStore() = default;

  // The image of the name; NotFound when there is none.
  virtual std::expected<StoredImage, StoreError> GetImage(std::string_view name) = 0;
  // Stores the image, replacing one of the same name.
  virtual std::expected<void, StoreError> PutImage(const StoredImage& image) = 0;
  // Stores the image unless one of the same name is there; true when it was stored.
  virtual std::expected<bool, StoreError> AddImageIfMissing(const StoredImage& image) = 0;
  // Deletes the image of the name; true when there was one.
  virtual std::expected<bool, StoreError> DeleteImage(std::string_view name) = 0;
};

using ImageStorePtr = std::shared_ptr<ImageStore>;

}  // namespace orvalis
