// Public links in MySQL (external_share).
#pragma once

#include "platform/mysql/pool.h"
#include "store/share_store.h"

namespace orvalis::sqlstore {

// Implements ShareStore over the external_share table through the pool in Db; it keeps no other
// state, so each call sees the table as it is.
class shareRepository final : public ShareStore {
 public:
  explicit shareRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

  std::expected<SharedLinks, StoreError> NewShare(std::string_view userID,
                                                  std::string_view shareToken,
                                                  const Request& share) override;
  std::expected<void, StoreError> NewShares(
      std::string_view userID,
      const std::vector<std::pair<std::string, Request>>& links) override;
  // Gives an empty optional when no active link has the token; a query failure comes back as the
  // error instead.
  std::expected<std::optional<ExternalShare>, StoreError> FindByToken(
      std::string_view token) override;
  // Returns each link under the source whose file sits directly in the folder fileID and is not in
  // the trash, paired with that file.
  std::expected<std::vector<LinkedItem>, StoreError> FindByParent(std::string_view source,
                                                                  std::string_view fileID) override;
  std::expected<std::vector<ExternalShare>, StoreError> FindByID(std::string_view fileID) override;
  std::expected<std::vector<ExternalShare>, StoreError> FindUserLinksForFile(
      std::string_view userID, std::string_view fileID) override;
  std::expected<void, StoreError> EnableLinksForUser(std::string_view userID, bool status,
                                                     const File& file) override;
  std::expected<void, StoreError> UpdateLink(std::string_view owner, std::string_view source,
                                             const LinkUpdate& l) override;
  // Removes all of the owner's links under the source and returns the IDs of the files they
  // pointed to.
  std::expected<std::vector<std::string>, StoreError> DeleteLink(
      std::string_view owner, std::string_view source) override;

  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
