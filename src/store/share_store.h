// The store interface for public links (external_share). A link tree is every row with the
// same source token.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // Inserts the links (token, request) of one owner, as NewShare does each, in few statements.
  // An empty list runs no query.
  virtual std::expected<void, StoreError> NewShares(
      std::string_view userID, const std::vector<std::pair<std::string, Request>>& links) = 0;
  // The active link with that token; none when no active link has it.
  virtual std::expected<std::optional<ExternalShare>, StoreError> FindByToken(
      std::string_view token) = 0;
  // The links of the tree `source` whose item lies directly in the folder now and is not in
  // the trash, active or not, each with its item; a link whose item is gone is left out.
  virtual std::expected<std::vector<LinkedItem>, StoreError> FindByParent(
      std::string_view source, std::string_view fileID) = 0;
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
  // Sets protection, hash, message, expiry and both rights on every link of the owner's tree.
  virtual std::expected<void, StoreError> UpdateLink(std::string_view owner,
                                                     std::string_view source,
                                                     const LinkUpdate& l) = 0;
  // Deletes every link of the owner's tree `source`; the IDs of the items they linked, once
  // each.
  virtual std::expected<std::vector<std::string>, StoreError> DeleteLink(
      std::string_view owner, std::string_view source) = 0;
};

using ShareStorePtr = std::shared_ptr<ShareStore>;

}  // namespace orvalis
