/*
 * Reads, writes and deletes stored images, keeping small pictures in a size-bounded map guarded by
 * a mutex. GetImage first reads only the modified stamp and returns the kept copy when the stamp
 * matches; otherwise it reads the whole row and keeps it. A NotFound on the stamp also drops any
 * kept copy. PutImage and AddImageIfMissing write only the row, and a kept copy is replaced on the
 * next read that sees a new stamp.
 */
#include "store/sqlstore/image_store.h"

namespace orvalis::sqlstore {

using platform::mysql::Blob;

std::expected<StoredImage, StoreError> imageRepository::GetImage(std::string_view name) {
  auto stamp = Db->QueryOne("SELECT modified FROM stored_images WHERE name = ?", {name});
  if (!stamp) {
    // Only NotFound drops the kept copy, because another error says nothing about whether the row
    // is gone.
    if (stamp.error().kind == StoreError::Kind::NotFound) {
      std::lock_guard lock(keptMutex_);
      if (auto gone = kept_.find(std::string(name)); gone != kept_.end()) {
        keptBytes_ -= gone->second.Bytes.size();
        kept_.erase(gone);
      }
    }
    return std::unexpected(stamp.error());
  }
  {
    std::lock_guard lock(keptMutex_);
    const auto found = kept_.find(std::string(name));
    // A changed stamp falls through to a full read, which replaces the kept copy.
    if (found != kept_.end() && found->second.ModifiedNanos == stamp->Int64(0)) {
      return found->second;
    }
  }
  auto row = Db->QueryOne("SELECT name, bytes, modified FROM stored_images WHERE name = ?", {name});
  if (!row) return std::unexpected(row.error());
  StoredImage image{row->TakeText(0), row->TakeText(1), row->Int64(2)};
  keep(image);
  return image;
}

void imageRepository::keep(const StoredImage& image) {
  // Pictures over 1 << 20 bytes are served but never kept.
  if (image.Bytes.size() > kKeptImageBytes) return;
  std::lock_guard lock(keptMutex_);
  if (auto old = kept_.find(image.Name); old != kept_.end()) {
    keptBytes_ -= old->second.Bytes.size();
    kept_.erase(old);
  }
  // Full: start again rather than track use; the pictures in demand come back at once.
  if (keptBytes_ + image.Bytes.size() > kKeptTotalBytes) {
    kept_.clear();
    keptBytes_ = 0;
  }
  kept_.emplace(image.Name, image);
  keptBytes_ += image.Bytes.size();
}

std::expected<void, StoreError> imageRepository::PutImage(const StoredImage& image) {
  auto r = Db->Exec(
      "INSERT INTO stored_images (name, bytes, modified) VALUES (?, ?, ?) "
      "ON DUPLICATE KEY UPDATE bytes = VALUES(bytes), modified = VALUES(modified)",
      {image.Name, Blob{image.Bytes}, image.ModifiedNanos});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<bool, StoreError> imageRepository::AddImageIfMissing(const StoredImage& image) {
  auto r = Db->Exec("INSERT IGNORE INTO stored_images (name, bytes, modified) VALUES (?, ?, ?)",
                    {image.Name, Blob{image.Bytes}, image.ModifiedNanos});
  if (!r) return std::unexpected(r.error());
  // False when the name already existed and IGNORE skipped the insert.
  return r->affected > 0;
}

std::expected<bool, StoreError> imageRepository::DeleteImage(std::string_view name) {
  auto r = Db->Exec("DELETE FROM stored_images WHERE name = ?", {name});
  if (!r) return std::unexpected(r.error());
  return r->affected > 0;
}

}  // namespace orvalis::sqlstore
