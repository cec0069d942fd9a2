// The read-only views of the file tree: folder listings, shared items, recents, the breadcrumb,
// favourites, a directory by path, one record and the details panel.
#include <unordered_map>
#include <unordered_set>

#include "app/app.h"
#include "app/errors.h"
#include "app/files.h"
#include "store/file_store.h"
#include "store/share_store.h"
#include "store/user_store.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

// Without MySQL the stores are absent: answer as a failed read would.
bool missing(const std::shared_ptr<FileStore>& files) {
  // This logs the absence once. Each caller then maps it to the answer its own failed read would
  // give.
  if (files) return false;
  ovlog::Error("files: no file store");
  return true;
}

// The two names are joined by one space, so an empty last name leaves a trailing space: "Ada" and
// "" give "Ada ".
std::string fullName(const User& u) { return u.Name + " " + u.LastName; }

}  // namespace

// The record comes back exactly as the access rule returns it.
std::expected<File, AppError> OpenUserFiles(App& app, const User& user, std::string_view id) {
  return HasPermission(app, id, user);
}

// The folder's children are handed to `each` as the store reads them, not collected first. A
// failed read answers 404 "Failed to get files", or 503 through FromStore.
std::optional<AppError> EachUserFile(App& app, const File& folder, std::string_view userID,
                                     const FilePiece& each) {
  if (missing(app.Store.File)) return kFailedToGetFiles;
  auto read = app.Store.File->EachByParentID(folder, userID, each);
  if (!read) return FromStore(read.error(), kFailedToGetFiles);
  return std::nullopt;
}

// The detail is logged directly and the answer is always 500, so a conflict that outlasted its
// retries is not turned into 503 here.
std::expected<std::vector<File>, AppError> GetDrive(App& app, const User& user) {
  const AppError failed{"Failed to retrieve user drive", 500};
  if (missing(app.Store.File)) return std::unexpected(failed);
  auto drives = app.Store.File->GetDrive(user.ID);
  if (!drives) {
    ovlog::Error("%s", drives.error().detail);
    return std::unexpected(failed);
  }
  return std::move(*drives);
}

// The user's drive roots are read first, because the store lists shared items relative to them.
// The result then passes through KeepReachable.
std::expected<std::vector<File>, AppError> GetSharedFiles(App& app, std::string_view userID) {
  if (missing(app.Store.File)) return std::unexpected(kFailedToGetFiles);
  auto roots = app.Store.File->GetDrive(userID);
  if (!roots) return std::unexpected(FromStore(roots.error(), kFailedToGetFiles));
  auto shared = app.Store.File->GetShared(userID, *roots);
  if (!shared) return std::unexpected(FromStore(shared.error(), kFailedToGetFiles));
  // A row whose source has ended lists nothing.
  return KeepReachable(app, userID, std::move(*shared));
}

std::expected<std::vector<File>, AppError> GetRecents(App& app, const User& user) {
  if (missing(app.Store.File)) return std::unexpected(kNotFound);
  auto recents = app.Store.File->GetRecents(user.ID);
  if (!recents) return std::unexpected(FromStore(recents.error(), kNotFound));
  return std::move(*recents);
}

std::expected<std::vector<File>, AppError> GetParent(App& app, const User& user,
                                                     std::string_view id) {
  if (auto granted = HasPermission(app, id, user); !granted)
    return std::unexpected(granted.error());
  // The breadcrumb is built from every record the store gives for the user. The string_view keys
  // below point into this vector, so it must not change while the map and set are in use.
  auto all = app.Store.File->FindAll(user.ID);
  if (!all) return std::unexpected(FromStore(all.error(), "Failed to retrieve files", 400));

  // The first record of each ID, as a scan of the list from the start would find it.
  std::unordered_map<std::string_view, const File*> firstById;
  firstById.reserve(all->size());
  for (const File& f : *all) firstById.try_emplace(f.ID, &f);

  std::vector<File> chain;
  // A folder moved into its own subtree makes the parents a cycle: stop at the first repeat.
  std::unordered_set<std::string_view> seen;
  // The walk starts at `id` itself and climbs by Parent until an ID is absent from the list, so
  // the chain runs child first: C under B under A gives [C, B, A]. A repeated ID makes the insert
  // return false and ends the loop, so A and B as each other's parents give [A, B].
  for (auto it = firstById.find(id); it != firstById.end() && seen.insert(it->first).second;
       it = firstById.find(it->second->Parent)) {
    chain.push_back(*it->second);
  }
  return chain;
}

// Both directions are idempotent: favouriting an item already present, or unfavouriting one
// absent, succeeds without a write.
std::optional<AppError> AddFavourite(App& app, const User& user, std::string_view fileID,
                                     bool favourite) {
  if (auto granted = HasPermission(app, fileID, user); !granted) return granted.error();
  auto row = app.Store.File->GetFavouriteFile(user.ID, fileID);
  if (!row) return FromStore(row.error(), kBadRequest);
  if (favourite) {
    if (!row->empty()) return std::nullopt;
    if (auto added = app.Store.File->AddFavourite(user.ID, fileID); !added) {
      return FromStore(added.error(), kBadRequest);
    }
    return std::nullopt;
  }
  if (row->empty()) return std::nullopt;
  // A refused removal answers 400 without going through FromStore, so its detail is not logged.
  if (auto removed = app.Store.File->RemoveFavourite(user.ID, fileID); !removed) return kBadRequest;
  return std::nullopt;
}

std::expected<std::vector<File>, AppError> GetFavourites(App& app, std::string_view userID) {
  if (missing(app.Store.File)) return std::unexpected(kFileNotFound);
  auto favourites = app.Store.File->GetFavourites(userID);
  if (!favourites) return std::unexpected(FromStore(favourites.error(), kFileNotFound));
  return std::move(*favourites);
}

// The listing comes from the store by path and storage. The user's own items are kept even when
// trashed; other owners' trashed items are dropped before the access rule runs.
std::expected<std::vector<File>, AppError> GetFiles(App& app, const User& user,
                                                    std::string_view path,
                                                    std::string_view storage) {
  if (missing(app.Store.File)) return std::unexpected(kFileNotFound);
  auto listed = app.Store.File->FindByPath(path, storage);
  if (!listed) return std::unexpected(FromStore(listed.error(), kFileNotFound));

  // Other owners' items only where the access rule gives them to the user; the user's own
  // keep their fields as read.
  std::vector<File> foreign;
  std::vector<File> visible;
  for (File& f : *listed) {
    if (f.IsOwner(user.ID)) {
      visible.push_back(std::move(f));
    } else if (!f.Trash) {
      foreign.push_back(std::move(f));
    }
  }
  // When every item is the user's own, the access rule is not consulted at all.
  if (foreign.empty()) return visible;
  auto reached = KeepReachable(app, user.ID, std::move(foreign));
  // A failure of the access rule collapses to 404 "File not found" here.
  if (!reached) return std::unexpected(kFileNotFound);
  // A listing drops a share on its expiry day, which the rule itself still grants.
  const std::string today = utils::GetCurrentDate();
  for (File& f : *reached) {
    if (f.Expiration.empty() || f.Expiration > today) visible.push_back(std::move(f));
  }
  return visible;
}

// After the access rule grants the item, the record is read again by ID. A record gone between the
// two reads answers 404 "File not found", and a failed read answers 404 "Failed to get files".
std::expected<File, AppError> GetFileToDownload(App& app, const User& user, std::string_view id) {
  if (auto granted = HasPermission(app, id, user); !granted)
    return std::unexpected(granted.error());
  auto stored = app.Store.File->Find(id);
  if (!stored) return std::unexpected(FromStore(stored.error(), kFailedToGetFiles));
  if (!*stored) {
    if (app.Logger) app.Logger->Info("File not found");
    return std::unexpected(kFileNotFound);
  }
  return std::move(**stored);
}

// The details are gathered in a fixed order: access, the owner's name, the live shared users, then
// the caller's links. The first failure ends the call.
std::expected<FileDetails, AppError> GetDetails(App& app, const User& user,
                                                std::string_view fileID) {
  auto item = HasPermission(app, fileID, user);
  if (!item) return std::unexpected(item.error());
  const AppError noOwner{"Failed to retrieve owner of file", 404};
  const AppError noLinks{"Failed to retrieve shared links", 404};
  if (!app.Store.User) return std::unexpected(FromFailure("files: no users store", noOwner));

  // A drive root has no owner, so its details are refused here.
  auto owner = app.Store.User->FindUserByID(item->Owner);
  if (!owner) return std::unexpected(FromStore(owner.error(), noOwner));
  if (!*owner) return std::unexpected(noOwner);

  const AppError noPermissions{"Failed to retrieve file permissions", 400};
  auto rows = app.Store.User->GetSharedUsersForFile(*item);
  // A failed read of the shared users answers 400 without logging. Only LiveRecipients' failure
  // goes through FromStore.
  if (!rows) return std::unexpected(noPermissions);
  auto sharedUsers = LiveRecipients(app, *item, std::move(*rows));
  if (!sharedUsers) return std::unexpected(FromStore(sharedUsers.error(), noPermissions));

  if (!app.Store.Share) return std::unexpected(FromFailure("files: no share store", noLinks));
  // Only links the caller made for this item are listed, since the query takes the caller's ID.
  auto links = app.Store.Share->FindUserLinksForFile(user.ID, item->ID);
  if (!links) return std::unexpected(FromStore(links.error(), noLinks));

  FileDetails details;
  details.ID = item->ID;
  details.Type = item->Type;
  details.Owner = fullName(**owner);
  details.Modified = item->Modified;
  details.Created = item->Created;
  details.SharedUsers = std::move(*sharedUsers);
  // Every link here is the caller's own, so its owner is looked up once, not once a link.
  std::unordered_map<std::string, std::string> names;
  for (const ExternalShare& l : *links) {
    auto known = names.find(l.Owner);
    if (known == names.end()) {
      auto linkOwner = app.Store.User->FindUserByID(l.Owner);
      if (!linkOwner) return std::unexpected(FromStore(linkOwner.error(), kBadRequest));
      // A link whose owner cannot be read or no longer exists fails the whole details call with
      // 400 "Bad request".
      if (!*linkOwner) return std::unexpected(kBadRequest);
      known = names.emplace(l.Owner, fullName(**linkOwner)).first;
    }
    SharedLinks shown;
    // A link is identified to the client by its share token.
    shown.ID = l.ShareToken;
    shown.FullName = known->second;
    shown.ShareTime = l.ShareTime;
    shown.Expiration = l.Expiration;
    shown.PasswordProtected = l.PasswordProtected;
    shown.AllowDownload = l.AllowDownload;
    shown.AllowUpload = l.AllowUpload;
    shown.Message = l.Message;
    details.SharedLinks.push_back(std::move(shown));
  }
  return details;
}

}  // namespace orvalis
