// The store interface for public links (external_share). A link tree is every row with the
// same source token.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/file.h"
#include "domain/share.h"

namespace orvalis {

class ShareStore {
 public:
  virtual ~ShareStore() = default;

  // Inserts an active link under `shareToken` (its own token becomes the source when the
  // request names none); the request's Password must already be a bcrypt hash.
  virtual std::expected<SharedLinks, StoreError> NewShare(std::string_view userID,
                                                          std::string_view shareToken,
                                                          const Request& share) = 0;
  // Every link of the item, active or not.
  virtual std::expected<std::vector<ExternalShare>, StoreError> FindByID(
      std::string_view fileID) = 0;
  // The active links that the user made on the item.
  virtual std::expected<std::vector<ExternalShare>, StoreError> FindUserLinksForFile(
      std::string_view userID, std::string_view fileID) = 0;
  // Switches the user's links on `file` and on the items of its subtree (same node) on or off.
  // Links the user made elsewhere are left alone: a re-share right on one item says nothing
  // about the user's other links.
  virtual std::expected<void, StoreError> EnableLinksForUser(std::string_view userID,
                                                             bool status, const File& file) = 0;
};

using ShareStorePtr = std::shared_ptr<ShareStore>;

}  // namespace orvalis
