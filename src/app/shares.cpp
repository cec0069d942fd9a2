// Sharing items with users: a share writes a row for the item and one for every item below a
// shared folder (the access rule is per item), marks them shared, tells the recipients and
// logs the event; unsharing and permission changes act on one recipient.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_set>
#include <vector>

#include <boost/json.hpp>

#include "app/app.h"
#include "app/errors.h"
#include "app/shares.h"
#include "platform/json/json_writer.h"
#include "store/file_store.h"
#include "store/share_store.h"
#include "store/user_store.h"

namespace orvalis {
namespace {

const AppError kDeactivated{"This user is deactivated", 403};
const AppError kNoRoot{"failed to share file", 400};
const AppError kNotOwner{"You are not allowed to change share permissions", 400};
const AppError kUpdateFailed{"Failed to update user permissions", 400};
const AppError kNotYours{"You are not allowed to change share permissions", 403};

// What a share grants: the ask, capped by the sharer's own right on that item.
using Grant = ShareGrant;

Grant grantFor(const FileShare& req, const File& item, const User& sharer) {
  return CapGrant(Grant{req.Expiration, req.AllowReshare, req.AllowEdit, req.AllowEditMeta}, item,
                  sharer);
}

SharedFile shareRow(const File& file, std::string_view parent, const User& sharer,
                    const User& recipient, const Grant& g) {
  return NewUserShare(file, parent, sharer.Username, recipient.ID, g);
}

SharedUsers sharedUserEntry(const User& recipient, const File& item, const Grant& g) {
  SharedUsers s;
  s.ID = recipient.ID;
  s.Owner = recipient.ID == item.Owner;
  s.Name = recipient.Name;
  s.LastName = recipient.LastName;
  s.Email = recipient.Email;
  s.Photo = recipient.Photo;
  s.Expiration = g.Expiration;
  s.AllowReShare = g.AllowReShare;
  s.AllowEdit = g.AllowEdit;
  s.AllowEditMeta = g.AllowEditMeta;
  return s;
}

// The items below a folder that the sharer may pass on: his own and those where his right has
// re-share, each with his right on it; nothing for a file.
std::expected<std::vector<File>, AppError> itemsBelow(App& app, const User& sharer,
                                                      const File& item) {
  auto below = PermissionsBelow(app, sharer, item);
  if (!below) return std::unexpected(kNotFound);
  std::erase_if(*below, [&](const File& f) { return !f.IsOwner(sharer.ID) && !f.AllowReShare; });
  return std::move(*below);
}

// The recipients named, each once, in the order first named. Each costs a lookup and a row
// per item below a folder, so a list naming one user thousands of times stays one recipient,
// and more distinct users than `max` are refused.
std::expected<std::vector<std::string>, AppError> distinctRecipients(
    const std::vector<std::string>& ids, std::size_t max) {
  std::vector<std::string> distinct;
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) continue;
    if (distinct.size() == max) return std::unexpected(kBadRequest);
    distinct.push_back(id);
  }
  return distinct;
}

// Every recipient is looked up and checked before any row is written, so a bad ID or a
// deactivated account further down the list leaves nothing half shared.
std::expected<std::vector<User>, AppError> recipientsOf(UserStore& users,
                                                        const std::vector<std::string>& ids) {
  std::vector<User> recipients;
  recipients.reserve(ids.size());
  for (const std::string& id : ids) {
    auto found = users.FindUserByID(id);
    if (!found) return std::unexpected(FromStore(found.error(), kNotFound));
    if (!*found) return std::unexpected(FromFailure("share: no user " + id, kNotFound));
    if ((*found)->DeactivatedAt != 0) return std::unexpected(kDeactivated);
    recipients.push_back(std::move(**found));
  }
  return recipients;
}

std::optional<AppError> clearMarks(App& app, const std::vector<File>& marks) {
  if (marks.empty()) return std::nullopt;
  if (auto r = app.Store.File->SetFilesAsUnshared(marks); !r)
    return FromStore(r.error(), kServerError);
  return std::nullopt;
}

// The items below a folder (its subtree on its node, every owner's); nothing for a file.
std::expected<std::vector<File>, AppError> subtreeOf(FileStore& files, const File& item) {
  if (!item.IsFolder) return std::vector<File>{};
  auto below = files.FindSubFiles(item.Location(), item.Storage);
  if (!below) return std::unexpected(FromStore(below.error(), kNotFound));
  return std::move(*below);
}

// A re-sharer ends only the shares he made: refused when the recipient holds rows of the item
// itself and none of them is his; another granter's share of the same item (the owner's, say)
// is a grant of its own and stays, as do the rows of others below it.
std::optional<AppError> unshareOwnGrants(App& app, const User& user, const File& item,
                                         std::string_view ID) {
  auto rows = app.Store.File->GetShareRows({item.ID});
  if (!rows) return FromStore(rows.error(), kServerError);
  bool others = false, his = false;
  for (const ShareRow& r : *rows) {
    if (r.ShareType != SHARE_TYPE_USER || r.ShareWith != ID) continue;
    (r.InitiatorID == user.ID ? his : others) = true;
  }
  if (others && !his) return kNotYours;
  auto below = subtreeOf(*app.Store.File, item);
  if (!below) return below.error();
  below->insert(below->begin(), item);
  auto unshared = app.Store.File->RemoveUserSharesMadeBy(*below, ID, user.Username);
  if (!unshared) return FromStore(unshared.error(), kServerError);
  return clearMarks(app, *unshared);
}

// The recipient's grant on the item takes the new rights, and so do the rows below a folder
// that this grant gave (those its granters copied down the tree, not the items shared by
// themselves), in one transaction: narrowing a folder's share narrows all it gave.
std::expected<void, StoreError> updateGrantAndBelow(App& app, const File& item,
                                                    const FileSharePatch& s) {
  std::vector<std::string> granters;
  std::vector<File> below;
  if (item.IsFolder) {
    auto rows = app.Store.File->GetShareRows({item.ID});
    if (!rows) return std::unexpected(rows.error());
    for (const ShareRow& r : *rows) {
      if (r.ShareType == SHARE_TYPE_USER && r.ShareWith == s.ID &&
          std::ranges::find(granters, r.Initiator) == granters.end()) {
        granters.push_back(r.Initiator);
      }
    }
    if (!granters.empty()) {
      auto sub = app.Store.File->FindSubFiles(item.Location(), item.Storage);
      if (!sub) return std::unexpected(sub.error());
      below = std::move(*sub);
    }
  }
  return app.Store.Transaction([&]() -> std::expected<void, StoreError> {
    if (auto r = app.Store.File->UpdateUserPermission(s); !r) return r;
    if (below.empty()) return {};
    return app.Store.File->UpdateInheritedPermission(s, below, granters);
  });
}

}  // namespace

std::expected<std::string, AppError> Share(App& app, const User& user, const FileShare& req) {
  auto named = distinctRecipients(req.Users, app.Limits.ShareMaxUsers);
  if (!named) return std::unexpected(named.error());
  auto item = HasPermission(app, req.FileID, user);
  if (!item) {
    ovlog::Error("%s", item.error().Message);
    return std::unexpected(item.error());
  }
  if (auto refused = RequireMayShare(*item, user)) return std::unexpected(*refused);
  if (!app.Store.User) return std::unexpected(kNotFound);

  auto below = itemsBelow(app, user, *item);
  if (!below) return std::unexpected(below.error());
  auto recipients = recipientsOf(*app.Store.User, *named);
  if (!recipients) return std::unexpected(recipients.error());
  if (recipients->empty()) return std::string(R"({"SharedUsers":[]})");
  auto root = app.Store.File->GetStorageRoot(item->Storage);
  if (!root) return std::unexpected(FromStore(root.error(), kNoRoot));

  const Grant grant = grantFor(req, *item, user);
  std::vector<Grant> grants;
  grants.reserve(below->size());
  for (const File& sub : *below) grants.push_back(grantFor(req, sub, user));
  std::vector<SharedFile> rows;
  rows.reserve(recipients->size() * (below->size() + 1));
  boost::json::array answer;
  boost::json::array users;
  for (const User& recipient : *recipients) {
    // The items below keep their own folder as parent; the item itself names the drive root,
    // which is what the shared view looks for.
    for (std::size_t i = 0; i < below->size(); ++i) {
      rows.push_back(shareRow((*below)[i], (*below)[i].Parent, user, recipient, grants[i]));
    }
    rows.push_back(shareRow(*item, root->ID, user, recipient, grant));
    answer.push_back(ToJson(sharedUserEntry(recipient, *item, grant)));
    users.push_back(ToJson(recipient));  // the public form: no hash, storage or MFA secret
  }
  if (auto written = app.Store.File->NewShares(rows); !written) {
    return std::unexpected(FromStore(written.error(), kInsertFailed));
  }
  std::vector<File> marked = std::move(*below);
  marked.push_back(*item);
  if (auto done = app.Store.File->SetFilesAsShared(marked); !done) {
    return std::unexpected(FromStore(done.error(), kServerError));
  }

  // One call reaches every holder of a share of the item (the sharer excepted), so each
  // recipient hears of this request once.
  CreateNotification(app, item->ID, user, "shared " + item->DisplayName + " with you", "files",
                     "file_share");
  boost::json::object parameters = FileActivityParameters(*item, true);
  parameters["users"] = std::move(users);
  CreateActivity(app, user.ID, "files", "file_share", item->Parent, item->ID, parameters);

  return platform::json::Serialize(boost::json::object{{"SharedUsers", std::move(answer)}});
}

std::optional<AppError> Unshare(App& app, const User& user, std::string_view fileID,
                                std::string_view ID) {
  auto item = HasPermission(app, fileID, user);
  if (!item) return item.error();
  if (auto refused = RequireMayShare(*item, user)) return refused;
  if (!item->HoldsAll(user.ID)) return unshareOwnGrants(app, user, *item, ID);

  auto below = subtreeOf(*app.Store.File, *item);
  if (!below) return below.error();
  auto unshared = app.Store.File->RemoveUserFromSharedFiles(*below, ID);
  if (!unshared) return FromStore(unshared.error(), kServerError);

  // Whether or not the item itself was shared with the user, the items below that were
  // unshared lose their mark once nothing else shares or links them.
  std::vector<File> marks = std::move(*unshared);
  if (app.Store.File->IsShared(ID, item->ID)) {
    if (auto r = app.Store.File->RemoveUserFromSharedFile(item->ID, ID); !r) {
      return FromStore(r.error(), kServerError);
    }
    marks.insert(marks.begin(), *item);
  }
  return clearMarks(app, marks);
}

std::optional<AppError> UpdateSharePermissions(App& app, const User& user,
                                               const FileSharePatch& s) {
  auto item = HasPermission(app, s.FileID, user);
  if (!item) return item.error();
  if (!item->HoldsAll(user.ID)) return kNotOwner;
  if (auto r = updateGrantAndBelow(app, *item, s); !r) return FromStore(r.error(), kUpdateFailed);
  if (s.ID == item->Owner) return std::nullopt;

  // The recipient's links on this item follow its re-share right; a user who holds no share
  // of the item keeps its links as they are.
  if (!app.Store.Share || !app.Store.File->IsShared(s.ID, item->ID)) return std::nullopt;
  if (auto r = app.Store.Share->EnableLinksForUser(s.ID, s.AllowReShare, *item); !r) {
    ovlog::Error("%s", r.error().detail);
  }
  return std::nullopt;
}

}  // namespace orvalis
