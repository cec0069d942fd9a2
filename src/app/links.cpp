// Public links as their owner makes and changes them: a link tree for a folder (one link for
// every item below it, all carrying the top link's token as source), changed and removed as a
// whole. Tokens are bearer secrets: no log line here names one.
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/errors.h"
#include "app/links.h"
#include "platform/crypto/bcrypt.h"
#include "store/file_store.h"
#include "store/share_store.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

const AppError kPasswordFailed{"Failed to set password", 400};
const AppError kShareFailed{"Failed to share file", 400};
const AppError kNoUpdate{"You have no permission to update this link", 403};
const AppError kUpdateFailed{"Error while updating", 400};
const AppError kNoDelete{"You have no permission to delete this link", 403};
const AppError kDeleteFailed{"Error while deleting", 400};

// The password as its bcrypt hash, the form every link stores.
std::expected<std::string, AppError> hashLinkPassword(std::string_view password,
                                                      const AppError& failed) {
  auto hash = platform::crypto::HashPassword(password);
  if (!hash) {
    ovlog::Error("link password: %s", hash.error());
    return std::unexpected(failed);
  }
  return std::move(*hash);
}

// A link is a right derived from its creator's on the item: no expiry later than his, and
// uploads only into a folder he owns or may edit.
void capLinkRequest(Request& req, const File& right, const User& user) {
  req.Expiration = CapGrant(ShareGrant{req.Expiration}, right, user).Expiration;
  req.AllowUpload = req.AllowUpload && (right.HoldsAll(user.ID) || right.AllowEdit);
}

// One child link for every item below the folder that the user may pass on (his own, or those
// where his right has re-share), in the tree of the top link; each expires no later than his
// right there, and takes uploads only where he may edit.
std::expected<void, AppError> linkItemsBelow(App& app, const User& user, const File& folder,
                                             const Request& top, const std::string& topToken) {
  auto below = PermissionsBelow(app, user, folder);
  if (!below) {
    ovlog::Error("link share: items below the folder: %s", below.error().Message);
    return {};  // the top link stands; its folder simply shows no children
  }
  std::vector<std::pair<std::string, Request>> children;
  children.reserve(below->size());
  for (const File& sub : *below) {
    if (!sub.HoldsAll(user.ID) && !sub.AllowReShare) continue;
    auto token = utils::NewToken();
    if (!token) {
      ovlog::Error("link share: token: %s", token.error());
      return std::unexpected(kShareFailed);
    }
    Request child = top;
    child.Item = sub.ID;
    child.Parent = sub.Parent;
    child.Source = topToken;
    child.Folder = sub.IsFolder;
    capLinkRequest(child, sub, user);
    children.emplace_back(std::move(*token), std::move(child));
  }
  if (auto made = app.Store.Share->NewShares(user.ID, children); !made) {
    return std::unexpected(FromStore(made.error(), kShareFailed));
  }
  return {};
}

// The caller's own active link of the token, or `refused` for anyone else and unknown tokens.
std::expected<ExternalShare, AppError> ownLink(ShareStore& links, std::string_view token,
                                               const User& user, const AppError& lookupFailed,
                                               const AppError& refused) {
  auto link = links.FindByToken(token);
  if (!link) return std::unexpected(FromStore(link.error(), lookupFailed));
  if (!*link || (*link)->Owner != user.ID) return std::unexpected(refused);
  return std::move(**link);
}

}  // namespace

std::expected<SharedLinks, AppError> LinkShare(App& app, const User& user, Request req) {
  auto item = HasPermission(app, req.Item, user);
  if (!item) return std::unexpected(item.error());
  if (auto refused = RequireMayShare(*item, user)) return std::unexpected(*refused);
  // A protected link without a password could never be opened, or would open to "".
  if (req.PasswordProtected && req.Password.empty()) return std::unexpected(kPasswordFailed);
  if (!app.Store.Share) return std::unexpected(kShareFailed);

  auto hash = hashLinkPassword(req.Password, kPasswordFailed);
  if (!hash) return std::unexpected(hash.error());
  req.Password = std::move(*hash);
  req.Folder = item->IsFolder;
  capLinkRequest(req, *item, user);
  req.Source.clear();  // the top link's own token becomes the tree's source

  auto token = utils::NewToken();
  if (!token) {
    ovlog::Error("link share: token: %s", token.error());
    return std::unexpected(kShareFailed);
  }
  auto made = app.Store.Share->NewShare(user.ID, *token, req);
  if (!made) return std::unexpected(FromStore(made.error(), kShareFailed));
  made->FullName = user.Name + " " + user.LastName;

  if (auto marked = app.Store.File->SetFilesAsShared({*item}); !marked) {
    ovlog::Warn("%s", marked.error().detail);
  }
  if (item->IsFolder) {
    if (auto below = linkItemsBelow(app, user, *item, req, *token); !below) {
      return std::unexpected(below.error());
    }
  }
  CreateActivity(app, user.ID, "files", "link_share", item->Parent, item->ID,
                 FileActivityParameters(*item, true));
  return std::move(*made);
}

std::optional<AppError> UpdateLink(App& app, const User& user, LinkUpdate l) {
  if (!app.Store.Share) return kBadRequest;
  auto link = ownLink(*app.Store.Share, l.Token, user, kBadRequest, kNoUpdate);
  if (!link) return link.error();
  if (l.PasswordProtected && !l.Password.empty()) {
    auto hash = hashLinkPassword(l.Password, kUpdateFailed);
    if (!hash) return hash.error();
    l.Password = std::move(*hash);
  } else if (l.PasswordProtected && !link->PasswordProtected) {
    // Turning protection on needs a password: the stored hash may be of anything, "" included.
    return kPasswordFailed;
  } else {
    l.Password = link->Password;
  }
  // Capped as the link was made: by the maker's right on the linked item now; one who may no
  // longer share it on may not change it either.
  auto right = HasPermission(app, link->FileID, user);
  if (!right) return kNoUpdate;
  if (RequireMayShare(*right, user)) return kNoUpdate;
  Request capped;
  capped.Expiration = l.Expiration;
  capped.AllowUpload = l.AllowUpload;
  capLinkRequest(capped, *right, user);
  l.Expiration = std::move(capped.Expiration);
  l.AllowUpload = capped.AllowUpload;
  if (auto r = app.Store.Share->UpdateLink(user.ID, link->Source, l); !r) {
    return FromStore(r.error(), kUpdateFailed);
  }
  return std::nullopt;
}

std::optional<AppError> DeleteLink(App& app, const User& user, std::string_view token) {
  if (!app.Store.Share) return kNotFound;
  auto link = ownLink(*app.Store.Share, token, user, kNotFound, kNoDelete);
  if (!link) return link.error();
  auto items = app.Store.Share->DeleteLink(link->Owner, link->Source);
  if (!items) return FromStore(items.error(), kDeleteFailed);

  // Every item of the tree may have lost its last link; the store keeps the mark of those that
  // are still shared or linked otherwise.
  std::vector<File> marks;
  marks.reserve(items->size());
  for (std::string& id : *items) {
    File f;
    f.ID = std::move(id);
    marks.push_back(std::move(f));
  }
  if (auto r = app.Store.File->SetFilesAsUnshared(marks); !r)
    return FromStore(r.error(), kServerError);
  return std::nullopt;
}

}  // namespace orvalis
