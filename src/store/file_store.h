// The store interface for the file tree (file_cache with file_trash and favourites), the share
// rows the listings merge in, and the size sums. It checks no rights: the access rule and the
// operations that call it decide who may see what. Every operation returns the database's error
// unchanged; listings give an empty list, never an error, when nothing matches.
//
// Terms: the location of an item is its Path + "/" + its Name; the subtree of a location on a
// node is every row of that node whose path equals the location or starts with it followed by
// "/", compared as literal text. A share row is current when its expiration is empty or later
// than today's date as text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/file.h"
#include "domain/file_metadata.h"
#include "domain/project.h"
#include "domain/share.h"
#include "domain/user.h"

namespace platform {
class TaskBatchRunner;
}

namespace orvalis {

// Takes one piece of a listing (the records may be moved out); false asks for no more.
using FilePiece = std::function<bool(std::vector<File>& piece)>;

// One staged part of an upload in progress (table upload_parts).
struct UploadPart {
  std::string UploadID;
  std::string Owner;
  std::string Storage;
  std::string Part;  // the part name as the client sent it
  std::int64_t Size = 0;
  std::int64_t Created = 0;
};

// One share row of an item as the access rule weighs it, with the account of the user who
// made it (user shares name him by username, project rows by ID).
struct ShareRow {
  std::string ID;
  std::string FileID;
  std::string Parent;  // the drive root for an item shared by itself, else the item's folder
  std::string ShareWith;
  int ShareType = SHARE_TYPE_USER;
  std::string Expiration;
  bool AllowReShare = false, AllowEdit = false, AllowEditMeta = false;
  std::string InitiatorID;          // empty when no account matches the row's initiator
  std::string Initiator;            // the row's initiator as stored (a username, or a user ID)
  bool InitiatorActive = false;     // that account exists and is not deactivated
};

// An object on a node that is to go (table pending_removals): written in the same transaction
// as the records that stop naming it, or before a copy that no record names yet, so that a
// retry or the sweep removes it whatever stopped the operation.
struct PendingRemoval {
  std::string ID;
  std::string Storage;
  std::string Key;     // the object's key on the node
  std::string FileID;  // the record the object belongs to
  std::string ItemID;  // the item moved or deleted, by which a retry finds it
  // Whether the records already stopped naming it (it may go at once); a copy made before its
  // records are rewritten is not, and goes only once it is older than a live move may take.
  bool Settled = false;
  std::int64_t Created = 0;
};

// The longest name of a claim.
inline constexpr std::size_t kLockNameMax = 53;

// Held while alive: a claim recorded in the database, which every process on it (on any node
// of a cluster) sees; a holder that dies leaves it to be taken over within a minute.
class StoreLock {
 public:
  virtual ~StoreLock() = default;
};

class FileStore {
 public:
  virtual ~FileStore() = default;

  // ---- reads ----

  // The row with that ID (the last one read when several match), or none.
  virtual std::expected<std::optional<File>, StoreError> Find(std::string_view id) = 0;
  // Every non-trashed item the user owns (drive roots excepted) and every non-trashed item
  // shared with the user by a current share row of any type; with metadata and favourite marks.
  virtual std::expected<std::vector<File>, StoreError> FindAll(std::string_view userID) = 0;
  // As Find, on one node only.
  virtual std::expected<std::optional<File>, StoreError> FindByID(std::string_view id,
                                                                  std::string_view storage) = 0;
  // The non-trashed children of the folder that the user owns, then (unless the parent is a
  // drive root) those shared with the user by a current user share; with metadata and marks.
  virtual std::expected<std::vector<File>, StoreError> FindByParentID(const File& parent,
                                                                      std::string_view userID) = 0;
  // The listing of FindByParentID in the same order, handed to `each` in pieces as the rows
  // are read, so that a long listing is never held whole. Each piece has its metadata and
  // marks; `each` returns false to be handed no more. An error after some pieces were handed
  // on ends the listing there.
  virtual std::expected<void, StoreError> EachByParentID(const File& parent,
                                                         std::string_view userID,
                                                         const FilePiece& each) = 0;
  // The non-trashed items of one directory location on one node, of every owner, drive roots
  // excepted.
  virtual std::expected<std::vector<File>, StoreError> FindByPath(std::string_view path,
                                                                  std::string_view storage) = 0;
  // Those of the listed items that the user owns, then those shared with the user by a current
  // share row (one entry per share row, with its share fields); trashed items and drive roots
  // left out. An empty list runs no query.
  virtual std::expected<std::vector<File>, StoreError> FindFiles(
      const User& user, const std::vector<std::string>& ids) = 0;
  // Every row of the subtree of the location on the node: every owner, trashed items included.
  virtual std::expected<std::vector<File>, StoreError> FindSubFiles(std::string_view path,
                                                                    std::string_view storage) = 0;
  // The folders whose locations (Path + "/" + Name) are among `locations` on `storage`, in
  // no order: the folders above an item, of which the access rule needs the owners.
  virtual std::expected<std::vector<File>, StoreError> FindFoldersAt(
      std::string_view storage, const std::vector<std::string>& locations) = 0;
  // The user's own non-trashed rows of the subtree, then the non-trashed rows of the subtree on
  // the same node shared with the user by a current share row.
  virtual std::expected<std::vector<File>, StoreError> FindSubFilesForUser(
      const User& user, std::string_view path, std::string_view storage) = 0;
  // The user's items put in the trash directly, with metadata and favourite marks (a failed
  // favourites read only loses the marks).
  virtual std::expected<std::vector<File>, StoreError> GetDeleted(std::string_view userID) = 0;
  // Every drive root of every node that the storage commands made (no owner); the user ID is
  // not consulted.
  virtual std::expected<std::vector<File>, StoreError> GetDrive(std::string_view userID) = 0;
  // The sum of the sizes of the root's direct children (trashed ones too).
  virtual std::expected<std::int64_t, StoreError> GetDriveSize(std::string_view driveID) = 0;
  // The sum of the sizes of the user's own items, wherever they lie (trashed ones too).
  virtual std::expected<std::int64_t, StoreError> GetOwnedSize(std::string_view userID) = 0;
  // The ID of the user's favourites row for the item, empty when there is none.
  virtual std::expected<std::string, StoreError> GetFavouriteFile(std::string_view userID,
                                                                  std::string_view fileID) = 0;
  // The user's favourite items: own ones, then those shared with the user by a current share
  // row; every one marked Favourite, with metadata.
  virtual std::expected<std::vector<File>, StoreError> GetFavourites(std::string_view userID) = 0;
  // The user's share rows of the item, of every type, that have not expired before today; each
  // as a File carrying only Expiration and the three flags.
  virtual std::expected<std::vector<File>, StoreError> GetFilePermissions(
      std::string_view id, std::string_view userID) = 0;
  // Every share row of the listed items, of every type and recipient, expired or not, with
  // its initiator's account; a thousand items a statement. An empty list runs no query.
  // Deletes the share rows of these IDs.
  virtual std::expected<void, StoreError> DeleteShareRows(const std::vector<std::string>& ids) = 0;
  // Sets the expiry and flags of the user share rows of the recipient on the listed items that
  // were given from their folders (parent is the item's own folder) by one of `initiators`.
  virtual std::expected<void, StoreError> UpdateInheritedPermission(
      const FileSharePatch& patch, const std::vector<File>& items,
      const std::vector<std::string>& initiators) = 0;
  virtual std::expected<std::vector<ShareRow>, StoreError> GetShareRows(
      const std::vector<std::string>& ids) = 0;
  // The five largest non-trashed files created strictly between start and end, of the owner
  // `id` or, for "all", of every owner.
  virtual std::expected<std::vector<File>, StoreError> GetLargestFiles(std::string_view id,
                                                                       std::int64_t start,
                                                                       std::int64_t end) = 0;
  // The user's 50 most recently modified items, own and shared by a current user share,
  // trashed ones included; newest first, with metadata and favourite marks.
  virtual std::expected<std::vector<File>, StoreError> GetRecents(std::string_view userID) = 0;
  // The drive root of the node; Kind::NotFound when it has none.
  virtual std::expected<File, StoreError> GetStorageRoot(std::string_view storage) = 0;
  // The sum of the sizes of every row.
  virtual std::expected<std::int64_t, StoreError> GetTotalStorage() = 0;
  // The rows created strictly between start and end (of the owner `id`, or of all for "all"),
  // trashed ones too, counted per MIME group: the eight groups and "other" (every type but
  // theirs and the storage roots'). The nine counts go to `run` as one batch. A count that
  // fails is logged with its group's name and stays 0. `user` and `time` are not read.
  virtual std::map<std::string, std::int64_t> GetFileTypeCount(
      const User& user, std::string_view id, std::string_view time, std::int64_t start,
      std::int64_t end, const platform::TaskBatchRunner& run) = 0;

  // Items by a piece of their display name: the user's own items (drive roots excepted), then
  // the items shared with the user by a current share row of any type, with the share's expiry
  // and flags; trashed items too. `pattern` is a LIKE pattern bound as it is ("%" and "_" keep
  // their meaning).
  virtual std::expected<std::vector<File>, StoreError> FindByName(std::string_view user,
                                                                  std::string_view pattern) = 0;

  // ---- writes (a write of several statements that must change together, a rename, a move
  // of a subtree, a trash, a restore, a delete, runs them as one transaction; the others stop
  // at the first failure) ----

  // Inserts the file with its own ID, not a folder, created and modified now; its ID.
  virtual std::expected<std::string, StoreError> AddFile(const File& file) = 0;
  // Inserts a folder under a new ID, created and modified now; the new ID.
  virtual std::expected<std::string, StoreError> AddFolder(std::string_view owner,
                                                           std::string_view parent,
                                                           std::string_view storage,
                                                           std::string_view path, std::int64_t size,
                                                           std::string_view name,
                                                           std::string_view displayname,
                                                           bool shared) = 0;
  // Rewrites every column from the record, modified set to now.
  virtual std::expected<void, StoreError> UpdateFile(const File& file) = 0;
  // Records the size (above 0) of an upload that none has recorded yet (size 0 still); whether
  // this call recorded it. Of two finishes that get here, only one gets true.
  virtual std::expected<bool, StoreError> ClaimUploadSize(std::string_view id,
                                                          std::int64_t size) = 0;
  virtual std::expected<void, StoreError> UpdateSize(std::int64_t size,
                                                     std::string_view fileID) = 0;
  virtual std::expected<void, StoreError> UpdateParentID(std::string_view fileID,
                                                         std::string_view id,
                                                         std::string_view storage) = 0;
  // Renames the item and rewrites the paths of its subtree on `storage` to the new location.
  virtual std::expected<void, StoreError> RenameFile(const File& file, std::string_view storage,
                                                     std::string_view name,
                                                     std::string_view newName) = 0;
  // Gives the one record a new name, leaving its modification time and every other row as they
  // are (a file's rename).
  virtual std::expected<void, StoreError> RenameRecord(const File& file, std::string_view name,
                                                       std::string_view newName) = 0;
  // Moves the item with its subtree below the folder location movePath on node `storage`; the
  // parent is left to UpdateParentID.
  virtual std::expected<void, StoreError> RenamePath(const File& file, std::string_view storage,
                                                     std::string_view movePath) = 0;
  // Puts those listed items that the user owns in the trash (one file_trash row each) and flags
  // the subtrees of the folders among them.
  virtual std::expected<void, StoreError> TrashFile(std::string_view userID,
                                                    const std::vector<std::string>& ids) = 0;
  // Takes those listed items that the user put in the trash out of it, with the subtrees of the
  // folders among them, except items below that were trashed on their own (and their subtrees).
  virtual std::expected<void, StoreError> RestoreFile(std::string_view userID,
                                                      const std::vector<std::string>& ids) = 0;
  // RestoreFile that also tells which items it took out of the trash: the listed items the
  // user had trashed directly, once each, in the order the database returned them.
  virtual std::expected<std::vector<File>, StoreError> RestoreTrashed(
      std::string_view userID, const std::vector<std::string>& ids) = 0;
  // Deletes the one row and its file_trash row; true when both statements succeeded.
  virtual std::expected<bool, StoreError> Delete(std::string_view id, std::string_view storage) = 0;
  // Deletes every row of the node (trash rows, share rows, file_cache rows, the drive root
  // included) and then its file_storage row.
  virtual std::expected<void, StoreError> DeleteDrive(std::string_view id) = 0;
  virtual std::expected<void, StoreError> AddFavourite(std::string_view userID,
                                                       std::string_view fileID) = 0;
  virtual std::expected<void, StoreError> RemoveFavourite(std::string_view userID,
                                                          std::string_view fileID) = 0;
  // Clears the shared mark of those listed items that have no share row and no public link
  // left.
  virtual std::expected<void, StoreError> SetFilesAsUnshared(const std::vector<File>& files) = 0;

  // ---- metadata definitions and the values attached to files ----

  // A new definition ("created_by" "system"); `values` is stored as its JSON text.
  virtual std::expected<FileMetadata, StoreError> CreateFileMetadata(
      std::string_view name, std::string_view metaType, const boost::json::value& values) = 0;
  // Every definition; each fields text decoded as whatever JSON it holds (text that is not JSON
  // gives null), so one bad row never hides the others.
  virtual std::expected<std::vector<FileMetadata>, StoreError> GetFileMetadata() = 0;
  // The definition, or an empty record (Fields null) when there is none.
  virtual std::expected<FileMetadata, StoreError> GetFileMetadataByID(std::string_view id) = 0;
  // Rewrites title, type and the fields text (JSON text, stored as given).
  virtual std::expected<void, StoreError> EditFileMetadata(std::string_view id,
                                                           std::string_view name,
                                                           std::string_view metaType,
                                                           std::string_view values) = 0;
  // Deletes the definition, then every value attached through it.
  virtual std::expected<void, StoreError> DeleteFileMetadata(std::string_view id) = 0;
  // Attaches a value (JSON text, stored as given) of the definition to the file.
  virtual std::expected<FileMetadataEntry, StoreError> AddMetadataEntryToFile(
      std::string_view id, std::string_view value, const FileMetadata& metadata) = 0;
  // Deletes the entry when it belongs to the file; no match is no error.
  virtual std::expected<void, StoreError> RemoveFileMetadataEntry(std::string_view fileID,
                                                                  std::string_view id) = 0;
  // Stores the value's JSON text as the entry's value.
  virtual std::expected<void, StoreError> UpdateFileMetadataEntry(
      std::string_view id, const boost::json::value& value) = 0;
  // The file that carries the entry; empty when there is none.
  virtual std::expected<std::string, StoreError> GetFileMetadataByFileID(std::string_view id) = 0;

  // ---- shares ----

  // The non-trashed items whose share row with the user names one of the roots as its parent
  // (the items shared by themselves), current rows only, with metadata and favourite marks. No roots, no
  // query.
  virtual std::expected<std::vector<File>, StoreError> GetShared(
      std::string_view userID, const std::vector<File>& roots) = 0;
  // Inserts one share row (a new ID, time_shared now, created the file's Created); a row that
  // would repeat a unique key is skipped without an error. `parent` is not used.
  virtual std::expected<SharedFile, StoreError> NewShare(
      const File& file, std::string_view Parent, int shareType, std::string_view parent,
      std::string_view user, std::string_view targetUser, std::string_view expiration,
      bool allowReshare, bool allowEdit, bool allowEditMeta) = 0;
  // Inserts many share rows as NewShare does (each gets a new ID and time_shared now; the
  // rows' own ID and TimeShared are ignored), a thousand rows a statement. Rows that would
  // repeat a unique key are skipped. Stops at the first failed statement.
  virtual std::expected<void, StoreError> NewShares(const std::vector<SharedFile>& rows) = 0;
  // Shares a task file with a project: the template row (parent "0", share_with the project)
  // and one row per member other than userID (parent the project), all in one insert with
  // empty expiry and no flags. `Parent` and `taskID` are not used.
  virtual std::expected<void, StoreError> NewFileShareFromProject(
      std::string_view fileID, std::string_view Parent, std::string_view userID,
      const std::vector<ProjectMember>& members, std::string_view projectID,
      std::string_view taskID) = 0;
  // Whether any share row of the item names the user; false when the query fails.
  virtual bool IsShared(std::string_view userID, std::string_view fileID) = 0;
  // Sets the shared mark of the listed items (modified now, as UpdateFile would write it).
  virtual std::expected<void, StoreError> SetFilesAsShared(const std::vector<File>& files) = 0;
  // Rewrites the expiry and flags of the recipient's user share rows of the item.
  virtual std::expected<void, StoreError> UpdateUserPermission(const FileSharePatch& patch) = 0;
  // Deletes the recipient's user share rows of the item.
  virtual std::expected<void, StoreError> RemoveUserFromSharedFile(std::string_view fileID,
                                                                   std::string_view userID) = 0;
  // For each listed item that the user holds any share row of (IsShared), deletes the user's
  // user share rows of it; the items that were so shared, in list order.
  virtual std::expected<std::vector<File>, StoreError> RemoveUserFromSharedFiles(
      const std::vector<File>& files, std::string_view userID) = 0;
  // RemoveUserFromSharedFiles for the user rows made by the user named `initiator` only.
  virtual std::expected<std::vector<File>, StoreError> RemoveUserSharesMadeBy(
      const std::vector<File>& files, std::string_view userID, std::string_view initiator) = 0;
  // Removes a task file from a project: the member rows (parent the project), then the
  // template (share_with the project); stops at the first failure. `taskID` is not used.
  virtual std::expected<void, StoreError> DeleteShareFromProject(std::string_view fileID,
                                                                 std::string_view projectID,
                                                                 std::string_view taskID) = 0;
  // Deletes every share row of the item, of every type.
  virtual std::expected<void, StoreError> DeleteSharesForFile(std::string_view fileID) = 0;

  // ---- uploads in progress ----

  // The bytes the user holds: every file the user owns, at any depth and in the trash, plus the
  // staged parts of the user's uploads in progress.
  virtual std::expected<std::int64_t, StoreError> GetUsedSpace(std::string_view userID) = 0;
  // Records (or replaces) one staged part of an upload, with its size, as of now.
  virtual std::expected<void, StoreError> AddUploadPart(const UploadPart& part) = 0;
  // The staged parts of one upload.
  virtual std::expected<std::vector<UploadPart>, StoreError> GetUploadParts(
      std::string_view uploadID) = 0;
  virtual std::expected<void, StoreError> DeleteUploadParts(std::string_view uploadID) = 0;
  // Size-0 file records opened before `before` by a user, with no part staged since: uploads
  // that may have been left unfinished (an empty file that was finished looks the same; the
  // caller tells them apart by the object on the node).
  virtual std::expected<std::vector<File>, StoreError> GetStaleUploads(std::int64_t before) = 0;
  // Parts staged before `before` whose upload is no size-0 record any more (finished while the
  // part came in, or removed).
  virtual std::expected<std::vector<UploadPart>, StoreError> GetOrphanUploadParts(
      std::int64_t before) = 0;

  // ---- crash safety ----

  // Records objects to remove (each gets a new ID, created now); an empty list runs no query.
  virtual std::expected<void, StoreError> AddPendingRemovals(
      const std::vector<PendingRemoval>& objects) = 0;
  // The settled objects, and the others recorded before `before`; oldest first.
  virtual std::expected<std::vector<PendingRemoval>, StoreError> GetPendingRemovals(
      std::int64_t before) = 0;
  // The settled objects of the listed items; an empty list runs no query.
  virtual std::expected<std::vector<PendingRemoval>, StoreError> GetSettledRemovals(
      const std::vector<std::string>& itemIDs) = 0;
  // Forgets the listed removals by ID; an empty list runs no query.
  virtual std::expected<void, StoreError> DeletePendingRemovals(
      const std::vector<std::string>& ids) = 0;
  // Forgets the removals recorded for these objects of the node.
  virtual std::expected<void, StoreError> DeletePendingRemovalsOf(
      std::string_view storage, const std::vector<std::string>& keys) = 0;
  // Inside a transaction, locks the drive roots of the nodes until it ends and raises their
  // tree versions, so that changes of the shape of those trees take turns across processes and
  // of two made on two nodes of a cluster only one commits; outside one it only waits for them.
  virtual std::expected<void, StoreError> LockTrees(const std::vector<std::string>& storages) = 0;
  // Takes the named claim when no one else holds it; none when someone does. Names are at most
  // kLockNameMax characters long. Not inside a transaction: the claim must be seen at once.
  virtual std::expected<std::unique_ptr<StoreLock>, StoreError> TryLock(std::string_view name) = 0;
  // Takes the named claim, waiting up to `wait` for its holder to give it up; none when it is
  // still held then.
  virtual std::expected<std::unique_ptr<StoreLock>, StoreError> Lock(
      std::string_view name, std::chrono::seconds wait) = 0;
};

using FileStorePtr = std::shared_ptr<FileStore>;

}  // namespace orvalis
