/*
 * Inserts a storage record into file_storage under a freshly generated ID and returns that ID to
 * the caller.
 */
#include "store/sqlstore/storage_store.h"

#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {

std::expected<std::string, StoreError> storageRepository::Create(std::string_view title,
                                                                 std::string_view description,
                                                                 int storageType) {
  std::string id = utils::NewID();
  // The values follow the table's column order, so a change to the table's columns must reorder
  // them here.
  auto r = Db->Exec("INSERT INTO file_storage VALUES (?, ?, ?, ?, ?)",
                    {id, title, description, storageType, utils::Now()});
  if (!r) return std::unexpected(r.error());
  return id;
}

}  // namespace orvalis::sqlstore
