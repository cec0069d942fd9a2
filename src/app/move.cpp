// Moving items into another folder or drive root, possibly on another storage node, and
// renaming. Across nodes the bytes are streamed from one backend to the other and copied before
// any record changes, so a failed copy never leaves a record on a node without its bytes; the
// old objects go only once the records point at the new node. The copies are recorded as
// pending removals before they are made, and the old objects in the same transaction that
// rewrites the records, so that a process dying anywhere in a move leaves the sweep every
// object no record names. The ancestry check and the records of one item change under the
// lock of the trees involved, in one transaction: two crossing moves take turns, and the later
// one sees the earlier one's result.
#include <map>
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
#include "utils/paths.h"

namespace orvalis {
namespace {

// Copies "thumbnails/<ID>.jpg" of the file to the node of targetDir; the error's text.
std::expected<void, std::string> copyThumbnailImageToDisk(App& app, const File& f,
                                                          const File& targetDir);
// Copies the file's bytes, and the thumbnail of a picture, to the node of targetDir; the
// error's text, already logged.
std::expected<void, std::string> moveFile(App& app, const File& f, const File& targetDir);

const AppError kLookupFailed{"Error", 404};
const AppError kNoPermission{"You have no permission for this file", 403};
const AppError kMoveFailed{"failed to move file", 404};
// The item (or the target) changed meanwhile in a way the move cannot follow.
const AppError kMoveConflict{"failed to move file", 409};
const AppError kParentFailed{"Error creating file", 400};
const AppError kRenameFailed{"Error while renaming", 500};

using upload::IsPicture;
using upload::ThumbnailKey;

FileBackend* backendOf(App& app, std::string_view storage) {
  auto backend = BackendFor(app, storage, kServerError);
  return backend ? *backend : nullptr;
}

// Whether `target` is the item itself or lies in its subtree: a folder moved there would
// become its own ancestor.
bool isInside(const File& target, const File& item) {
  if (target.ID == item.ID) return true;
  if (!item.IsFolder || target.Storage != item.Storage) return false;
  const std::string location = item.Location();
  return target.Path == location || target.Path.starts_with(location + "/");
}

// An object left on a node, to remove once it is no longer needed.
struct StoredObject {
  std::string storage;
  std::string key;
  std::string fileID;
};

// `settled` once the records no longer name the objects.
std::vector<PendingRemoval> pendingOf(const std::vector<StoredObject>& objects,
                                      const std::string& itemID, bool settled) {
  std::vector<PendingRemoval> out;
  out.reserve(objects.size());
  for (const StoredObject& o : objects) {
    out.push_back({"", o.storage, o.key, o.fileID, itemID, settled, 0});
  }
  return out;
}

// Forgets the recorded removals of these objects, node by node.
std::expected<void, StoreError> forgetPending(FileStore& files,
                                              const std::vector<StoredObject>& objects) {
  std::map<std::string, std::vector<std::string>> byNode;
  for (const StoredObject& o : objects) byNode[o.storage].push_back(o.key);
  for (const auto& [storage, keys] : byNode) {
    if (auto r = files.DeletePendingRemovalsOf(storage, keys); !r) return r;
  }
  return {};
}

// Removes the objects, then forgets their recorded removals; one that fails stays recorded for
// the sweep.
void removeObjects(App& app, const std::vector<StoredObject>& objects, std::string_view why) {
  std::vector<StoredObject> gone;
  for (const StoredObject& o : objects) {
    FileBackend* backend = backendOf(app, o.storage);
    if (backend == nullptr) {
      ovlog::Error("%s: no storage node %s", why, o.storage);
      continue;
    }
    if (auto removed = backend->RemoveFile(o.key);
        !removed && removed.error().kind != FileError::Kind::NotFound) {
      ovlog::Error("%s: %s", why, removed.error().text);
      continue;
    }
    gone.push_back(o);
  }
  if (auto forgotten = forgetPending(*app.Store.File, gone); !forgotten) {
    ovlog::Error("%s: %s", why, forgotten.error().detail);
  }
}

// The objects of a file on its node: its bytes and, for a picture, its thumbnail.
void appendObjectsOf(const File& f, std::string_view storage, std::vector<StoredObject>& out) {
  out.push_back({std::string(storage), f.ID, f.ID});
  if (IsPicture(f)) out.push_back({std::string(storage), ThumbnailKey(f.ID), f.ID});
}

std::vector<std::string> uniqueIds(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// What every item of one move shares: the target as stored, and what a new child of it gives
// each of its users (the mover owns every moved item).
struct MoveTarget {
  File dir;
  std::vector<InheritedGrant> grants;
};

// The target's grants that the item takes, each recipient's own right on the target with its
// granter, never for the item's own owner. Grants the item holds otherwise (shared by itself)
// are rows of their own and stay.
std::vector<InheritedGrant> newUsersFor(const File& item, const MoveTarget& target) {
  std::vector<InheritedGrant> added;
  for (const InheritedGrant& g : target.grants) {
    if (g.UserID != item.Owner) added.push_back(g);
  }
  return added;
}

// A grant copied from the target's own row names that row's granter, so that it ends with his
// right; the target owner's plain row names the mover.
SharedFile moveShareRow(const File& file, std::string_view parent, const User& mover,
                        const InheritedGrant& with) {
  return NewUserShare(file, parent, with.Initiator.empty() ? mover.Username : with.Initiator,
                      with.UserID, with.Grant);
}

// A folder's rename carries its subtree's locations along; a file has none, and rewriting the
// rows below its location would take a sibling folder's contents of the same name with it. A
// new name is no new content: the modification time stays.
std::expected<void, StoreError> renameLocked(FileStore& files, const File& item,
                                             std::string_view newName) {
  if (item.IsFolder) return files.RenameFile(item, item.Storage, newName, newName);
  return files.RenameRecord(item, newName, newName);
}

// Under the tree's lock, as a move is, on the item as it stands then: a move and a rename of
// one folder take turns, and each sees the other's result.
std::expected<void, StoreError> renameRecord(const Store& store, const File& item,
                                             std::string_view newName) {
  return store.Transaction([&]() -> std::expected<void, StoreError> {
    if (auto locked = store.File->LockTrees({item.Storage}); !locked) return locked;
    auto now = store.File->Find(item.ID);
    if (!now) return std::unexpected(now.error());
    if (!*now) return std::unexpected(StoreError::NotFound("rename: no record " + item.ID));
    if ((*now)->Storage != item.Storage) {
      return std::unexpected(StoreError::Conflict("rename: moved meanwhile " + item.ID));
    }
    return renameLocked(*store.File, **now, newName);
  });
}

std::expected<void, std::string> copyThumbnailImageToDisk(App& app, const File& f,
                                                          const File& targetDir) {
  FileBackend* from = backendOf(app, f.Storage);
  FileBackend* to = backendOf(app, targetDir.Storage);
  if (from == nullptr || to == nullptr) return std::unexpected("no such storage node");
  const std::string key = ThumbnailKey(f.ID);
  auto reader = from->ReadFile(key);
  if (!reader) return std::unexpected(reader.error().text);
  auto size = from->FileSize(key);
  if (!size) return std::unexpected(size.error().text);
  if (auto made = to->CreateDirectory("thumbnails"); !made) {
    return std::unexpected(made.error().text);
  }
  if (auto written = to->WriteFile(key, **reader, *size); !written) {
    return std::unexpected(written.error().text);
  }
  return {};
}

std::expected<void, std::string> moveFile(App& app, const File& f, const File& targetDir) {
  auto fail = [](const char* what, const std::string& text) {
    ovlog::Error(what, text);
    return std::unexpected(text);
  };
  FileBackend* from = backendOf(app, f.Storage);
  FileBackend* to = backendOf(app, targetDir.Storage);
  if (from == nullptr) return fail("failed to read file: %s", "no storage node " + f.Storage);
  if (to == nullptr) {
    return fail("failed to copy file from reader: %s", "no storage node " + targetDir.Storage);
  }
  auto reader = from->ReadFile(f.ID);
  if (!reader) return fail("failed to read file: %s", reader.error().text);
  auto size = from->FileSize(f.ID);
  if (!size) return fail("failed to read file size: %s", size.error().text);
  // Streamed block by block with its length; the key is new on the target, so the write needs
  // no staging copy there.
  if (auto written = to->WriteFile(f.ID, **reader, *size); !written) {
    return fail("failed to copy file from reader: %s", written.error().text);
  }
  if (IsPicture(f)) {
    if (auto thumb = copyThumbnailImageToDisk(app, f, targetDir); !thumb) {
      return fail("failed to write thumbnail image: %s", thumb.error());
    }
  }
  return {};
}

// Copies the bytes of the item and of every file below it to the target's node. On a failure
// the copies already made there are removed again: the records still name the old node.
// The copies are recorded as pending removals first: until the records name the target's node
// nothing does, and a process that dies before that leaves them to the sweep. `copies` names
// the objects on the target, `copied` the originals.
std::optional<AppError> copyAcross(App& app, const File& item, const std::vector<File>& below,
                                   const File& target, std::vector<StoredObject>& copies,
                                   std::vector<StoredObject>& copied) {
  for (const File& sub : below) {
    if (!sub.IsFolder) appendObjectsOf(sub, target.Storage, copies);
  }
  if (!item.IsFolder) appendObjectsOf(item, target.Storage, copies);
  if (auto noted = app.Store.File->AddPendingRemovals(pendingOf(copies, item.ID, false));
      !noted) {
    return FromStore(noted.error(), kMoveFailed);
  }
  bool ok = true;
  for (const File& sub : below) {
    if (sub.IsFolder) continue;
    if (!(ok = moveFile(app, sub, target).has_value())) break;
  }
  if (ok && !item.IsFolder) ok = moveFile(app, item, target).has_value();
  if (!ok) {
    // A picture's thumbnail may have been written before the failure.
    removeObjects(app, copies, "failed to remove copies after a failed move");
    return kMoveFailed;
  }
  for (const File& sub : below) {
    if (!sub.IsFolder) appendObjectsOf(sub, sub.Storage, copied);
  }
  if (!item.IsFolder) appendObjectsOf(item, item.Storage, copied);
  return std::nullopt;
}

// Shares of the moved item (and of everything below a folder) for the users who gain it: each
// row names its item's folder, as the rows a folder's share gives do, so that they leave with a
// later move.
std::optional<AppError> shareMoved(App& app, const User& mover, File& item,
                                   const std::vector<File>& below,
                                   const std::vector<InheritedGrant>& newUsers,
                                   MoveTarget& target) {
  // Rows that name the mover go below the item only where he may pass a right on: his own
  // items and those he may re-share; elsewhere they would grant nothing. Rows copied from the
  // target's grants name their granter, who holds them over all the item brings along.
  auto reached = KeepReachable(app, mover.ID, below);
  if (!reached) return reached.error();
  std::vector<const File*> passable;
  for (const File& sub : *reached) {
    if (sub.HoldsAll(mover.ID) || sub.AllowReShare) passable.push_back(&sub);
  }
  std::vector<const File*> all;
  all.reserve(below.size());
  for (const File& sub : below) {
    if (!IsStorageRoot(sub)) all.push_back(&sub);
  }
  std::vector<SharedFile> rows;
  rows.reserve(newUsers.size() * (below.size() + 1));
  for (const InheritedGrant& with : newUsers) {
    for (const File* sub : with.Initiator.empty() ? passable : all) {
      rows.push_back(moveShareRow(*sub, sub->Parent, mover, with));
    }
    // Given by the new folder, as a new child's rows are: it leaves with the item.
    rows.push_back(moveShareRow(item, target.dir.ID, mover, with));
  }
  if (auto written = app.Store.File->NewShares(rows); !written) {
    return FromStore(written.error(), kInsertFailed);
  }
  if (auto marked = app.Store.File->SetFilesAsShared(below); !marked) {
    return FromStore(marked.error(), kServerError);
  }
  item.Share();
  return std::nullopt;
}

// An item leaves the grants of the folders it leaves: its rows copied from its old folder go,
// and so do the rows that grant carried down below it, except under an item of the subtree
// shared by itself with the same recipient by the same granter (that grant moves along).
std::expected<void, StoreError> dropGrantsOfOldFolders(FileStore& files, const File& item,
                                                       const std::vector<File>& below) {
  // A drive root gives no grants (an item's own share names it as parent, too).
  auto from = files.Find(item.Parent);
  if (!from) return std::unexpected(from.error());
  if (!*from || IsStorageRoot(**from)) return {};
  std::vector<std::string> ids{item.ID};
  std::unordered_map<std::string, const File*> byID{{item.ID, &item}};
  for (const File& f : below) {
    ids.push_back(f.ID);
    byID.emplace(f.ID, &f);
  }
  auto rows = files.GetShareRows(ids);
  if (!rows) return std::unexpected(rows.error());
  auto grantOf = [](const ShareRow& r) { return r.ShareWith + '\n' + r.Initiator; };
  std::unordered_set<std::string> left;  // the grants the item's old folder gave
  std::vector<std::string> gone;
  for (const ShareRow& r : *rows) {
    if (r.ShareType != SHARE_TYPE_USER || r.FileID != item.ID || r.Parent != item.Parent) continue;
    left.insert(grantOf(r));
    gone.push_back(r.ID);
  }
  if (left.empty()) return {};
  // Where such a grant was also given by itself, on the item or an item below it.
  std::vector<std::pair<std::string, const File*>> anchors;
  for (const ShareRow& r : *rows) {
    const auto at = byID.find(r.FileID);
    if (r.ShareType != SHARE_TYPE_USER || at == byID.end() || r.Parent == at->second->Parent ||
        !left.contains(grantOf(r))) {
      continue;
    }
    anchors.emplace_back(grantOf(r), at->second);
  }
  auto anchored = [&](const std::string& grant, const File& f) {
    return std::ranges::any_of(anchors, [&](const auto& a) {
      if (a.first != grant) return false;
      const File& top = *a.second;
      if (top.ID == f.ID) return true;
      const std::string location = top.Location();
      return top.IsFolder && (f.Path == location || f.Path.starts_with(location + "/"));
    });
  };
  for (const ShareRow& r : *rows) {
    const auto at = byID.find(r.FileID);
    if (r.ShareType != SHARE_TYPE_USER || r.FileID == item.ID || at == byID.end()) continue;
    const File& f = *at->second;
    const std::string grant = grantOf(r);
    if (r.Parent != f.Parent || !left.contains(grant) || anchored(grant, f)) continue;
    gone.push_back(r.ID);
  }
  return files.DeleteShareRows(gone);
}

// Rewrites the records of one item below the target: shares for the users who gain it, the
// record (a file) or the folder with its subtree and parent. Run inside the move's transaction.
std::optional<AppError> moveRecords(App& app, const User& user, File& item,
                                    const std::vector<File>& below,
                                    const std::vector<InheritedGrant>& newUsers,
                                    MoveTarget& target) {
  if (auto dropped = dropGrantsOfOldFolders(*app.Store.File, item, below); !dropped) {
    return FromStore(dropped.error(), kServerError);
  }
  if (!newUsers.empty()) {
    if (auto err = shareMoved(app, user, item, below, newUsers, target)) return err;
  }
  const std::string path = CreateFilePath(target.dir, user);
  if (!item.IsFolder) {
    // A file has no subtree; rewriting the rows below its location would carry along the
    // contents of a sibling folder of the same name. One write moves the record.
    item.Path = path;
    item.Storage = target.dir.Storage;
    item.Parent = target.dir.ID;
    if (auto updated = app.Store.File->UpdateFile(item); !updated) {
      return FromStore(updated.error(), kFailedToCreateFile);
    }
    return std::nullopt;
  }
  if (auto updated = app.Store.File->UpdateFile(item); !updated) {
    return FromStore(updated.error(), kServerError);
  }
  if (auto moved = app.Store.File->RenamePath(item, target.dir.Storage, path); !moved) {
    return FromStore(moved.error(), kFailedToCreateFile);
  }
  if (auto parent = app.Store.File->UpdateParentID(item.ID, target.dir.ID, target.dir.Storage);
      !parent) {
    return FromStore(parent.error(), kParentFailed);
  }
  return std::nullopt;
}

// The item and the target read again under the trees' lock: another operation may have changed
// them since the move was planned. An item renamed or moved on its node (its parent renamed,
// say) is moved as it stands now, with its subtree read again; one gone is 404, and one whose
// bytes were copied for another place (across nodes), or whose target left its node, is 409.
// `arrived` when the item is in the target already.
std::optional<AppError> settleMoved(App& app, File& item, std::vector<File>& below,
                                    MoveTarget& target, bool acrossNodes, bool& arrived) {
  auto dir = app.Store.File->Find(target.dir.ID);
  if (!dir) return FromStore(dir.error(), kNotFound);
  auto now = app.Store.File->Find(item.ID);
  if (!now) return FromStore(now.error(), kNotFound);
  if (!*dir || !*now) return kFileNotFound;
  if ((*now)->Storage != item.Storage || (*dir)->Storage != target.dir.Storage) {
    return kMoveConflict;
  }
  const bool changed = (*now)->Path != item.Path || (*now)->Parent != item.Parent ||
                       (*now)->Name != item.Name;
  if (changed && acrossNodes) return kMoveConflict;
  // The target's ancestry as it stands now: a crossing move that went first shows here.
  if (isInside(**dir, **now)) return kBadRequest;
  target.dir = std::move(**dir);
  if (!changed) return std::nullopt;
  item = std::move(**now);
  arrived = item.Parent == target.dir.ID;
  if (item.IsFolder && !arrived) {
    auto sub = app.Store.File->FindSubFiles(item.Location(), item.Storage);
    if (!sub) return FromStore(sub.error(), kNotFound);
    below = std::move(*sub);
  }
  return std::nullopt;
}

// Across nodes only the files read before the copy have their bytes on the target: a subtree
// that changed since (an upload finished in it) is not moved.
std::optional<AppError> checkSubtreeCopied(App& app, const File& item,
                                           const std::vector<File>& below) {
  if (!item.IsFolder) return std::nullopt;
  auto now = app.Store.File->FindSubFiles(item.Location(), item.Storage);
  if (!now) return FromStore(now.error(), kNotFound);
  std::unordered_set<std::string> copied;
  for (const File& f : below) {
    if (!f.IsFolder) copied.insert(f.ID);
  }
  for (const File& f : *now) {
    if (!f.IsFolder && !copied.contains(f.ID)) return kMoveConflict;
  }
  return std::nullopt;
}

// Moves one item the user owns: bytes first (across nodes), then, in one transaction under the
// trees' lock, the check of the ancestry, the shares and the records.
std::optional<AppError> moveItem(App& app, const User& user, File item, MoveTarget& target,
                                 std::vector<StoredObject>& oldObjects) {
  if (item.Parent == target.dir.ID) {
    ovlog::Warn("skipping file move to the same folder");
    return std::nullopt;
  }
  const std::vector<InheritedGrant> newUsers = newUsersFor(item, target);

  std::vector<File> below;
  if (item.IsFolder) {
    auto sub = app.Store.File->FindSubFiles(item.Location(), item.Storage);
    if (!sub) return FromStore(sub.error(), kNotFound);
    below = std::move(*sub);
  }
  std::vector<StoredObject> copies, copied;
  const bool acrossNodes = item.Storage != target.dir.Storage;
  if (acrossNodes) {
    if (auto err = copyAcross(app, item, below, target.dir, copies, copied)) return err;
    if (faults::Hit("move.copied")) return kMoveFailed;
  }
  std::optional<AppError> failed;
  // Run again from its start after a conflict: each run begins from the item as planned.
  const File planned = item;
  const std::vector<File> plannedBelow = below;
  auto done = app.Store.Transaction([&]() -> std::expected<void, StoreError> {
    failed.reset();
    item = planned;
    below = plannedBelow;
    auto fail = [&](AppError e) -> std::expected<void, StoreError> {
      failed = std::move(e);
      return std::unexpected(StoreError::Invalid("move: " + failed->Message));
    };
    if (auto locked = app.Store.File->LockTrees(uniqueIds({item.Storage, target.dir.Storage}));
        !locked) {
      return locked;
    }
    bool arrived = false;
    if (auto err = settleMoved(app, item, below, target, acrossNodes, arrived)) return fail(*err);
    if (arrived) return {};
    if (acrossNodes) {
      if (auto err = checkSubtreeCopied(app, item, below)) return fail(*err);
    }
    if (auto err = moveRecords(app, user, item, below, newUsers, target)) return fail(*err);
    // The copies now have their records; the originals have none left.
    if (auto kept = forgetPending(*app.Store.File, copies); !kept) return kept;
    return app.Store.File->AddPendingRemovals(pendingOf(copied, item.ID, true));
  });
  if (!done) {
    // Nothing of the records changed: the copies have no use.
    removeObjects(app, copies, "failed to remove copies after a failed move");
    // A conflict that outlasted its retries is the store's, whatever the last run made of it.
    if (done.error().kind == StoreError::Kind::Busy) return FromStore(done.error(), kServerError);
    return failed ? *failed : FromStore(done.error(), kServerError);
  }
  oldObjects.insert(oldObjects.end(), copied.begin(), copied.end());
  // One notice per item once every new share is written, so each new user hears of it once.
  if (!newUsers.empty()) {
    CreateNotification(app, item.ID, user, "shared " + item.DisplayName + " with you", "files",
                       "file_share");
  }
  return std::nullopt;
}

// Whether the object is one the record of its file names on that node now (the item may have
// come back since, or the move that recorded a copy finished after all).
bool stillNamed(App& app, const PendingRemoval& o) {
  auto record = app.Store.File->Find(o.FileID);
  if (!record) return true;  // not known: keep it
  return *record && (*record)->Storage == o.Storage && !(*record)->IsFolder &&
         (o.Key == o.FileID || o.Key == ThumbnailKey(o.FileID));
}

}  // namespace

void RemovePendingObjects(App& app, const std::vector<PendingRemoval>& pending) {
  std::vector<std::string> done;
  for (const PendingRemoval& o : pending) {
    if (!stillNamed(app, o)) {
      FileBackend* backend = backendOf(app, o.Storage);
      if (backend == nullptr) continue;
      if (auto removed = backend->RemoveFile(o.Key);
          !removed && removed.error().kind != FileError::Kind::NotFound) {
        ovlog::Error("%s", removed.error().text);
        continue;
      }
    }
    done.push_back(o.ID);
  }
  if (auto forgotten = app.Store.File->DeletePendingRemovals(done); !forgotten) {
    ovlog::Error("%s", forgotten.error().detail);
  }
}

std::optional<AppError> MoveFile(App& app, const User& user, const std::vector<std::string>& ids,
                                 std::string_view targetID) {
  auto granted = HasPermission(app, targetID, user);
  if (!granted) return granted.error();
  if (!MayWrite(*granted, user)) return kNoPermission;
  auto stored = app.Store.File->Find(targetID);
  if (!stored) return FromStore(stored.error(), kFileNotFound);
  if (!*stored) return kFileNotFound;
  MoveTarget target{std::move(**stored), {}};
  if (!HoldsChildren(target.dir)) return kBadRequest;

  auto grants = InheritedGrants(app, target.dir, user.ID);
  if (!grants) return FromStore(grants.error(), kLookupFailed);
  target.grants = std::move(*grants);

  // Every item is checked before the first one moves, so a refused item changes nothing.
  const std::vector<std::string> items = uniqueIds(ids);
  for (const std::string& id : items) {
    auto item = HasPermission(app, id, user);
    if (!item) return item.error();
    if (!item->HoldsAll(user.ID)) return kNoPermission;
    if (isInside(target.dir, *item)) return kBadRequest;
  }

  // A retry after a move that died once its records were through: the old objects it left.
  if (auto left = app.Store.File->GetSettledRemovals(items); left) {
    RemovePendingObjects(app, *left);
  } else {
    ovlog::Error("%s", left.error().detail);
  }

  std::vector<StoredObject> oldObjects;
  std::optional<AppError> failed;
  for (const std::string& id : items) {
    // Read again: an earlier item of the list may have been this one's folder.
    auto current = app.Store.File->Find(id);
    if (!current || !*current) {
      failed = current ? kFileNotFound : FromStore(current.error(), kNotFound);
      break;
    }
    if ((failed = moveItem(app, user, std::move(**current), target, oldObjects))) break;
  }
  if (faults::Hit("move.recorded")) return kMoveFailed;
  // The records of the items through point at the new node whatever happened later.
  removeObjects(app, oldObjects, "failed to remove files after move");
  return failed;
}

std::optional<AppError> RenameFile(App& app, const User& user, std::string_view id,
                                   std::string_view newName) {
  auto item = HasPermission(app, id, user);
  if (!item) return item.error();
  // A drive root has no owner: nobody may rename it, as nobody may move it. Others' items take
  // the edit right on the item itself.
  if (item->Type == kDriveType) return kNoPermission;
  if (!item->IsOwner(user.ID) && !item->AllowEdit) return kNoPermission;
  if (!utils::IsSingleName(newName, utils::NameRule::ItemName)) return kBadRequest;
  if (auto renamed = renameRecord(app.Store, *item, newName); !renamed) {
    return FromStore(renamed.error(), kRenameFailed);
  }
  const std::string to(newName);
  CreateNotification(app, item->ID, user, "renamed " + item->DisplayName + " to " + to, "files",
                     "file_rename");
  CreateActivity(
      app, user.ID, "files", "file_rename", item->Parent, item->ID,
      boost::json::object{{"from", item->DisplayName}, {"to", to}, {"type", item->Type}});
  return std::nullopt;
}

}  // namespace orvalis
