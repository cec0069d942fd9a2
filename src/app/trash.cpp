// The trash, restore and permanent delete. For an item only shared with the user, trashing or
// deleting ends that user's share and leaves the item to its owner. A folder deleted for good
// may hold files of other users: those are moved into a rescue folder of their owner first.
#include <unordered_map>
#include <unordered_set>

#include "app/app.h"
#include "app/errors.h"
#include "app/files.h"
#include "app/move.h"
#include "app/upload_steps.h"
#include "shared/filestore/file_backend.h"
#include "store/file_store.h"
#include "store/user_store.h"
#include "utils/fault_points.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

// The record, its trash and share rows and, for a file, its bytes on the node.
std::optional<AppError> permanentlyDeleteFile(App& app, const File& file);

const AppError kTrashFailed{"Failed to delete files", 400};
const AppError kDeleteFailed{"Failed to delete file", 400};
const AppError kNoRestore{"You have no permission for this file", 403};

void endShare(FileStore& files, const std::string& fileID, const User& user) {
  if (auto r = files.RemoveUserFromSharedFile(fileID, user.ID); !r) {
    ovlog::Error("%s", r.error().detail);
  }
}

// The owners other than the user of items below a folder, in the order first met.
std::vector<std::string> otherOwners(const std::vector<File>& below, const User& user) {
  std::vector<std::string> owners;
  std::unordered_set<std::string> seen;
  for (const File& f : below) {
    if (!f.IsOwner(user.ID) && seen.insert(f.Owner).second) owners.push_back(f.Owner);
  }
  return owners;
}

// The folders the user trashed himself that hold `folder` (itself included), nearest first:
// restoring an item into one of them brings them back with it. Refused when a trashed folder on
// the way is not his, or was not trashed by him directly nor lies in one he trashed.
std::expected<std::vector<std::string>, AppError> ownTrashedFolders(
    App& app, const User& user, const File& folder,
    const std::unordered_map<std::string_view, const File*>& trashedByMe) {
  std::vector<std::string> out;
  std::optional<File> at = folder;
  for (int hops = 0; at && at->Trash; ++hops) {
    if (!at->IsOwner(user.ID) || hops > 256) return std::unexpected(kNoRestore);
    if (trashedByMe.contains(at->ID)) {
      out.push_back(at->ID);
      return out;  // brings back what lies in it
    }
    auto up = app.Store.File->Find(at->Parent);
    if (!up) return std::unexpected(FromStore(up.error(), kNoRestore));
    at = std::move(*up);
  }
  return std::unexpected(kNoRestore);
}

// An item goes back only where the user may still write: below a drive root, or into a folder
// out of the trash that he owns or may edit. Into his own folder that he trashed himself, the
// folder comes back with it (the IDs returned join the request). Otherwise the whole request is
// refused and everything listed stays in the trash. IDs of nothing he trashed directly are left
// to the store to ignore.
std::expected<std::vector<std::string>, AppError> requireMayRestore(
    App& app, const User& user, const std::vector<std::string>& ids) {
  std::vector<std::string> alongside;
  if (ids.empty()) return alongside;
  auto deleted = app.Store.File->GetDeleted(user.ID);
  if (!deleted) return std::unexpected(FromStore(deleted.error(), kNotFound));
  std::unordered_map<std::string_view, const File*> trashedByMe;
  for (const File& f : *deleted) trashedByMe.emplace(f.ID, &f);
  const std::unordered_set<std::string_view> listed(ids.begin(), ids.end());
  std::unordered_set<std::string_view> parentsChecked;
  for (const std::string& id : ids) {
    const auto it = trashedByMe.find(id);
    if (it == trashedByMe.end()) continue;
    const File& item = *it->second;
    // A folder restored by the same request is checked as an item of its own.
    if (listed.contains(item.Parent) && trashedByMe.contains(item.Parent)) continue;
    if (!parentsChecked.insert(item.Parent).second) continue;
    auto parent = HasPermission(app, item.Parent, user);
    if (!parent) return std::unexpected(kNoRestore);
    if (IsStorageRoot(*parent)) continue;
    if (parent->Trash) {
      auto folders = ownTrashedFolders(app, user, *parent, trashedByMe);
      if (!folders) return std::unexpected(folders.error());
      alongside.insert(alongside.end(), folders->begin(), folders->end());
      continue;
    }
    if (!(parent->HoldsAll(user.ID) || parent->AllowEdit)) return std::unexpected(kNoRestore);
  }
  return alongside;
}

}  // namespace

std::optional<AppError> TrashFile(App& app, const User& user, const std::vector<std::string>& IDS) {
  if (IDS.empty()) return std::nullopt;
  auto found = app.Store.File->FindFiles(user, IDS);
  if (!found) return FromStore(found.error(), kNotFound);
  if (found->empty()) return kNotFound;

  // An item shared by several rows is listed once a row: act on each item once.
  std::vector<File> owned;
  std::unordered_set<std::string> seen;
  for (const File& f : *found) {
    if (!seen.insert(f.ID).second) continue;
    if (f.IsOwner(user.ID)) {
      owned.push_back(f);
    } else if (app.Store.File->IsShared(user.ID, f.ID)) {
      endShare(*app.Store.File, f.ID, user);
    }
  }
  if (owned.empty()) return std::nullopt;

  std::vector<std::string> ids;
  ids.reserve(owned.size());
  for (const File& f : owned) ids.push_back(f.ID);
  if (auto trashed = app.Store.File->TrashFile(user.ID, ids); !trashed) {
    return FromStore(trashed.error(), kTrashFailed);
  }
  for (const File& f : owned) {
    CreateNotification(app, f.ID, user, user.Name + " deleted " + f.DisplayName, "files",
                       "file_delete");
    CreateActivity(app, user.ID, "files", "file_delete", f.Parent, f.ID,
                   boost::json::object{{"name", f.DisplayName}, {"type", f.Type}});
  }
  return std::nullopt;
}

std::optional<AppError> RestoreFile(App& app, const User& user,
                                    const std::vector<std::string>& id) {
  auto alongside = requireMayRestore(app, user, id);
  if (!alongside) return alongside.error();
  std::vector<std::string> ids = id;
  ids.insert(ids.end(), alongside->begin(), alongside->end());
  auto restored = app.Store.File->RestoreTrashed(user.ID, ids);
  if (!restored) return FromStore(restored.error(), kNotFound);
  // In the order of the request; IDs the store did not restore for this user get nothing.
  std::unordered_map<std::string_view, const File*> byId;
  for (const File& f : *restored) byId.emplace(f.ID, &f);
  for (const std::string& listed : id) {
    const auto it = byId.find(listed);
    if (it == byId.end() || it->second == nullptr) continue;
    const File& f = *it->second;
    it->second = nullptr;  // once per item, however often it is listed
    CreateActivity(app, user.ID, "files", "file_restore", f.Parent, f.ID,
                   boost::json::object{{"name", f.DisplayName}, {"type", f.Type}});
    CreateNotification(app, f.ID, user, user.Name + " restored " + f.DisplayName, "files",
                       "file_restore");
  }
  return std::nullopt;
}

std::expected<std::vector<File>, AppError> GetDeleted(App& app, const User& user) {
  auto deleted = app.Store.File->GetDeleted(user.ID);
  if (!deleted) return std::unexpected(FromStore(deleted.error(), kNotFound));
  return std::move(*deleted);
}

namespace {

// The record goes first, with its removal recorded in the same transaction: a record always has
// its bytes, and an object whose removal did not happen is left to the sweep.
std::optional<AppError> permanentlyDeleteFile(App& app, const File& file) {
  std::vector<PendingRemoval> objects;
  if (!file.IsFolder) {
    objects.push_back({"", file.Storage, file.ID, file.ID, file.ID, true, 0});
    if (upload::IsPicture(file)) {
      objects.push_back(
          {"", file.Storage, upload::ThumbnailKey(file.ID), file.ID, file.ID, true, 0});
    }
  }
  auto deleted = app.Store.Transaction([&]() -> std::expected<void, StoreError> {
    if (auto noted = app.Store.File->AddPendingRemovals(objects); !noted) return noted;
    if (auto gone = app.Store.File->Delete(file.ID, file.Storage); !gone) {
      return std::unexpected(gone.error());
    }
    return app.Store.File->DeleteSharesForFile(file.ID);
  });
  if (!deleted) return FromStore(deleted.error(), kDeleteFailed);
  if (file.IsFolder) return std::nullopt;
  if (faults::Hit("delete.recorded")) return kDeleteFailed;
  ovlog::Info("deleting file: %s %s", file.ID, file.DisplayName);
  // An upload never finished has no object: the record goes all the same.
  // A node missing from the configuration is logged by the lookup.
  auto backend = BackendFor(app, file.Storage, kDeleteFailed);
  if (!backend) return std::nullopt;
  std::vector<std::string> removed;
  for (const PendingRemoval& o : objects) {
    auto r = (*backend)->RemoveFile(o.Key);
    if (r || r.error().kind == FileError::Kind::NotFound) {
      removed.push_back(o.Key);
    } else {
      ovlog::Error("%s", r.error().text);
    }
  }
  if (auto forgotten = app.Store.File->DeletePendingRemovalsOf(file.Storage, removed);
      !forgotten) {
    ovlog::Error("%s", forgotten.error().detail);
  }
  return std::nullopt;
}

// Moves the files of `owner` below the folder into a new "<today>-unshared" folder in the
// first drive root, out of the trash.
std::optional<AppError> rescueFiles(App& app, const std::string& ownerID,
                                    const std::vector<File>& below, const File& firstRoot) {
  auto owner = app.Store.User->FindUserByID(ownerID);
  if (!owner) return FromStore(owner.error(), kDeleteFailed);
  if (!*owner) {
    ovlog::Error("delete: no user %s owning files below the folder", ownerID);
    return kDeleteFailed;
  }
  auto rescue = CreateFolder(app, **owner, utils::GetCurrentDate() + "-unshared", firstRoot.ID);
  if (!rescue) return rescue.error();
  std::vector<std::string> files;
  for (const File& f : below) {
    if (f.IsFolder || f.Owner != ownerID) continue;
    File back = f;
    back.Restore();
    if (auto r = app.Store.File->UpdateFile(back); !r) ovlog::Error("%s", r.error().detail);
    files.push_back(f.ID);
  }
  return MoveFile(app, **owner, files, rescue->ID);
}

std::optional<AppError> deleteFolder(App& app, const User& user, const File& folder) {
  auto below = app.Store.File->FindSubFiles(folder.Location(), folder.Storage);
  if (!below) return FromStore(below.error(), kDeleteFailed);

  // Other owners' files are moved out before anything is deleted.
  const std::vector<std::string> owners = otherOwners(*below, user);
  if (!owners.empty()) {
    auto roots = app.Store.File->GetDrive(user.ID);
    if (!roots) return FromStore(roots.error(), kDeleteFailed);
    if (roots->empty()) {
      ovlog::Error("delete: no drive root for the rescue folders");
      return kDeleteFailed;
    }
    for (const std::string& owner : owners) {
      if (auto err = rescueFiles(app, owner, *below, roots->front())) return err;
    }
  }
  for (const File& f : *below) {
    if (f.IsFolder || !f.IsOwner(user.ID)) continue;
    if (auto err = permanentlyDeleteFile(app, f)) return err;
  }
  for (const File& f : *below) {
    if (!f.IsFolder) continue;
    if (auto err = permanentlyDeleteFile(app, f)) return err;
  }
  return permanentlyDeleteFile(app, folder);
}

}  // namespace

std::optional<AppError> DeleteFile(App& app, const User& user, const std::vector<std::string>& id) {
  for (const std::string& itemID : id) {
    auto item = HasPermission(app, itemID, user);
    if (!item) return item.error();
    if (!item->IsOwner(user.ID)) {
      endShare(*app.Store.File, item->ID, user);
      continue;
    }
    auto err = item->IsFolder ? deleteFolder(app, user, *item) : permanentlyDeleteFile(app, *item);
    if (err) return err;
  }
  return std::nullopt;
}

}  // namespace orvalis
