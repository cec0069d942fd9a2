// The document editing records in MySQL (file_edit).
#pragma once

#include "platform/mysql/pool.h"
#include "store/office_store.h"

namespace orvalis::sqlstore {

// An OfficeStore whose operations all run against the pool handed to the constructor.
// GetFileKeyForFile can return an empty optional without an error, while GetEdit must return an
// Edit or fail.
class officeRepository final : public OfficeStore {
 public:
  // The pool handle is moved into Db, and every query uses it.
  explicit officeRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

  std::expected<void, StoreError> DeleteEdit(std::string_view key) override;
  std::expected<Edit, StoreError> GetEdit(std::string_view key) override;
  std::expected<std::optional<Edit>, StoreError> GetFileKeyForFile(
      std::string_view fileID) override;
  std::expected<void, StoreError> NewEdit(std::string_view user, std::string_view key,
                                          const File& file) override;

  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
