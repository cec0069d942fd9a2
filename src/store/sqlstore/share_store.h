// Public links in MySQL (external_share).
#pragma once

#include "platform/mysql/pool.h"
#include "store/share_store.h"

namespace orvalis::sqlstore {

class shareRepository final : public ShareStore {
 public:
  explicit shareRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

  std::expected<SharedLinks, StoreError> NewShare(std::string_view userID,
                                                  std::string_view shareToken,
                                                  const Request& share) override;
  std::expected<std::vector<ExternalShare>, StoreError> FindByID(std::string_view fileID) override;
  std::expected<std::vector<ExternalShare>, StoreError> FindUserLinksForFile(
      std::string_view userID, std::string_view fileID) override;
  std::expected<void, StoreError> EnableLinksForUser(std::string_view userID, bool status,
                                                     const File& file) override;

  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
