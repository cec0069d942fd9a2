#include "store/sqlstore/image_store.h"

namespace orvalis::sqlstore {

using platform::mysql::Blob;

std::expected<StoredImage, StoreError> imageRepository::GetImage(std::string_view name) {
  auto row = Db->QueryOne("SELECT name, bytes, modified FROM stored_images WHERE name = ?", {name});
  if (!row) return std::unexpected(row.error());
  return StoredImage{row->TakeText(0), row->TakeText(1), row->Int64(2)};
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
  return r->affected > 0;
}

std::expected<bool, StoreError> imageRepository::DeleteImage(std::string_view name) {
  auto r = Db->Exec("DELETE FROM stored_images WHERE name = ?", {name});
  if (!r) return std::unexpected(r.error());
  return r->affected > 0;
}

}  // namespace orvalis::sqlstore
