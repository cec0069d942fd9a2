// The file tree in MySQL: file_cache with file_trash, favourites, the share rows the listings
// merge in and the metadata entries they carry.
#pragma once

#include <string>
#include <string_view>

#include "platform/mysql/pool.h"
#include "store/file_store.h"

namespace orvalis::sqlstore {

// The text as a LIKE pattern that matches only itself: "\", "%" and "_" escaped with the
// default escape character "\".
std::string EscapeLike(std::string_view text);

// Keeps the file tree and its side tables in MySQL through the one pool in Db. Every lock it hands
// out is a row in store_claims whose lease ends by the database's clock. Every pending removal is
// a row whose id is made here, not by the caller.
class fileRepository final : public FileStore {
 public:
  // Takes the pool by move. Every method goes through it, including the claims that Lock returns.
  explicit fileRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

  std::expected<std::optional<File>, StoreError> Find(std::string_view id) override;
  std::expected<std::vector<File>, StoreError> FindAll(std::string_view userID) override;
  std::expected<std::optional<File>, StoreError> FindByID(std::string_view id,
                                                          std::string_view storage) override;
  std::expected<std::vector<File>, StoreError> FindByParentID(const File& parent,
                                                              std::string_view userID) override;
  std::expected<void, StoreError> EachByParentID(const File& parent, std::string_view userID,
                                                 const FilePiece& each) override;
  std::expected<std::vector<File>, StoreError> FindByPath(std::string_view path,
                                                          std::string_view storage) override;
  std::expected<std::vector<File>, StoreError> FindFiles(
      const User& user, const std::vector<std::string>& ids) override;
  std::expected<std::vector<File>, StoreError> FindSubFiles(std::string_view path,
                                                            std::string_view storage) override;
  std::expected<std::vector<File>, StoreError> FindSubFilesForUser(
      const User& user, std::string_view path, std::string_view storage) override;
  std::expected<std::vector<File>, StoreError> GetDeleted(std::string_view userID) override;
  std::expected<std::vector<File>, StoreError> GetDrive(std::string_view userID) override;
  std::expected<std::int64_t, StoreError> GetDriveSize(std::string_view driveID) override;
  std::expected<std::int64_t, StoreError> GetOwnedSize(std::string_view userID) override;
  std::expected<std::string, StoreError> GetFavouriteFile(std::string_view userID,
                                                          std::string_view fileID) override;
  std::expected<std::vector<File>, StoreError> GetFavourites(std::string_view userID) override;
  std::expected<std::vector<File>, StoreError> GetFilePermissions(std::string_view id,
                                                                  std::string_view userID) override;
  std::expected<std::vector<File>, StoreError> FindFoldersAt(
      std::string_view storage, const std::vector<std::string>& locations) override;
  // In file_store_share.cpp.
  std::expected<void, StoreError> DeleteShareRows(const std::vector<std::string>& ids) override;
  std::expected<void, StoreError> UpdateInheritedPermission(
      const FileSharePatch& patch, const std::vector<File>& items,
      const std::vector<std::string>& initiators) override;
  std::expected<std::vector<ShareRow>, StoreError> GetShareRows(
      const std::vector<std::string>& ids) override;
  std::expected<std::vector<File>, StoreError> RemoveUserSharesMadeBy(
      const std::vector<File>& files, std::string_view userID,
      std::string_view initiator) override;
  std::expected<std::vector<File>, StoreError> GetLargestFiles(std::string_view id,
                                                               std::int64_t start,
                                                               std::int64_t end) override;
  std::expected<std::vector<File>, StoreError> GetRecents(std::string_view userID) override;
  std::expected<File, StoreError> GetStorageRoot(std::string_view storage) override;
  std::expected<std::int64_t, StoreError> GetTotalStorage() override;
  // In statistics_store.cpp.
  std::map<std::string, std::int64_t> GetFileTypeCount(
      const User& user, std::string_view id, std::string_view time, std::int64_t start,
      std::int64_t end, const platform::TaskBatchRunner& run) override;

  std::expected<std::vector<File>, StoreError> FindByName(std::string_view user,
                                                          std::string_view pattern) override;

  std::expected<std::string, StoreError> AddFile(const File& file) override;
  std::expected<std::string, StoreError> AddFolder(std::string_view owner, std::string_view parent,
                                                   std::string_view storage, std::string_view path,
                                                   std::int64_t size, std::string_view name,
                                                   std::string_view displayname,
                                                   bool shared) override;
  std::expected<void, StoreError> UpdateFile(const File& file) override;
  std::expected<bool, StoreError> ClaimUploadSize(std::string_view id,
                                                  std::int64_t size) override;
  std::expected<void, StoreError> UpdateSize(std::int64_t size, std::string_view fileID) override;
  std::expected<void, StoreError> UpdateParentID(std::string_view fileID, std::string_view id,
                                                 std::string_view storage) override;
  std::expected<void, StoreError> RenameFile(const File& file, std::string_view storage,
                                             std::string_view name,
                                             std::string_view newName) override;
  std::expected<void, StoreError> RenameRecord(const File& file, std::string_view name,
                                               std::string_view newName) override;
  std::expected<void, StoreError> RenamePath(const File& file, std::string_view storage,
                                             std::string_view movePath) override;
  std::expected<void, StoreError> TrashFile(std::string_view userID,
                                            const std::vector<std::string>& ids) override;
  std::expected<void, StoreError> RestoreFile(std::string_view userID,
                                              const std::vector<std::string>& ids) override;
  std::expected<std::vector<File>, StoreError> RestoreTrashed(
      std::string_view userID, const std::vector<std::string>& ids) override;
  std::expected<bool, StoreError> Delete(std::string_view id, std::string_view storage) override;
  std::expected<void, StoreError> DeleteDrive(std::string_view id) override;
  std::expected<void, StoreError> AddFavourite(std::string_view userID,
                                               std::string_view fileID) override;
  std::expected<void, StoreError> RemoveFavourite(std::string_view userID,
                                                  std::string_view fileID) override;
  std::expected<void, StoreError> SetFilesAsUnshared(const std::vector<File>& files) override;

  std::expected<FileMetadata, StoreError> CreateFileMetadata(
      std::string_view name, std::string_view metaType, const boost::json::value& values) override;
  std::expected<std::vector<FileMetadata>, StoreError> GetFileMetadata() override;
  std::expected<FileMetadata, StoreError> GetFileMetadataByID(std::string_view id) override;
  std::expected<void, StoreError> EditFileMetadata(std::string_view id, std::string_view name,
                                                   std::string_view metaType,
                                                   std::string_view values) override;
  std::expected<void, StoreError> DeleteFileMetadata(std::string_view id) override;
  std::expected<FileMetadataEntry, StoreError> AddMetadataEntryToFile(
      std::string_view id, std::string_view value, const FileMetadata& metadata) override;
  std::expected<void, StoreError> RemoveFileMetadataEntry(std::string_view fileID,
                                                          std::string_view id) override;
  std::expected<void, StoreError> UpdateFileMetadataEntry(std::string_view id,
                                                          const boost::json::value& value) override;
  std::expected<std::string, StoreError> GetFileMetadataByFileID(std::string_view id) override;

  std::expected<std::vector<File>, StoreError> GetShared(std::string_view userID,
                                                         const std::vector<File>& roots) override;
  std::expected<SharedFile, StoreError> NewShare(const File& file, std::string_view Parent,
                                                 int shareType, std::string_view parent,
                                                 std::string_view user, std::string_view targetUser,
                                                 std::string_view expiration, bool allowReshare,
                                                 bool allowEdit, bool allowEditMeta) override;
  std::expected<void, StoreError> NewShares(const std::vector<SharedFile>& rows) override;
  std::expected<void, StoreError> NewFileShareFromProject(
      std::string_view fileID, std::string_view Parent, std::string_view userID,
      const std::vector<ProjectMember>& members, std::string_view projectID,
      std::string_view taskID) override;
  bool IsShared(std::string_view userID, std::string_view fileID) override;
  std::expected<void, StoreError> SetFilesAsShared(const std::vector<File>& files) override;
  std::expected<void, StoreError> UpdateUserPermission(const FileSharePatch& patch) override;
  std::expected<void, StoreError> RemoveUserFromSharedFile(std::string_view fileID,
                                                           std::string_view userID) override;
  std::expected<std::vector<File>, StoreError> RemoveUserFromSharedFiles(
      const std::vector<File>& files, std::string_view userID) override;
  std::expected<void, StoreError> DeleteShareFromProject(std::string_view fileID,
                                                         std::string_view projectID,
                                                         std::string_view taskID) override;
  std::expected<void, StoreError> DeleteSharesForFile(std::string_view fileID) override;

  std::expected<std::int64_t, StoreError> GetUsedSpace(std::string_view userID) override;
  std::expected<void, StoreError> AddUploadPart(const UploadPart& part) override;
  std::expected<std::vector<UploadPart>, StoreError> GetUploadParts(
      std::string_view uploadID) override;
  std::expected<void, StoreError> DeleteUploadParts(std::string_view uploadID) override;
  std::expected<std::vector<File>, StoreError> GetStaleUploads(std::int64_t before) override;
  std::expected<std::vector<UploadPart>, StoreError> GetOrphanUploadParts(
      std::int64_t before) override;

  // Writes the objects in multi-row INSERTs of kIdChunk / 7 rows each, since each row binds seven
  // values; with 2.5 × that many objects, three statements run and the last carries half a batch.
  // Each row gets a fresh id, and all rows share one created time read once before the first
  // batch. A failing batch returns its error at once, and the batches before it stay written.
  std::expected<void, StoreError> AddPendingRemovals(
      const std::vector<PendingRemoval>& objects) override;
  // Gives every settled row whatever its age, plus every row whose created time is older than
  // before, oldest first. The created time comes from utils::Now() when the row is added, so
  // before must be on that same clock.
  std::expected<std::vector<PendingRemoval>, StoreError> GetPendingRemovals(
      std::int64_t before) override;
  // Looks rows up by item_id, chunk by chunk, and keeps only settled ones. Results are joined in
  // chunk order. If a chunk fails, the rows read so far are dropped and only the error is
  // returned.
  std::expected<std::vector<PendingRemoval>, StoreError> GetSettledRemovals(
      const std::vector<std::string>& itemIDs) override;
  // Matches on the row ids that AddPendingRemovals made, not on object keys. Chunks are deleted
  // one after another, and a failing chunk stops the loop with the earlier deletions already done.
  std::expected<void, StoreError> DeletePendingRemovals(
      const std::vector<std::string>& ids) override;
  // Deletes by storage and object key. Every chunk binds the storage first and then its keys, in
  // the order of the placeholders. As with the other deletes, chunks that ran before a failure
  // stay deleted.
  std::expected<void, StoreError> DeletePendingRemovalsOf(
      std::string_view storage, const std::vector<std::string>& keys) override;
  // With no storages it does nothing. Otherwise one SELECT … FOR UPDATE takes the drive-type root
  // rows of all the storages in id order, so two callers never lock them crosswise. Those row
  // locks last only as long as the transaction the statement runs in. A storage without a root row
  // is skipped by the SELECT without error, yet it still gets its TreeGuard raised, one guard per
  // storage given.
  std::expected<void, StoreError> LockTrees(const std::vector<std::string>& storages) override;
  // One attempt with no wait: Lock with zero seconds tries the claim once. If another holder has a
  // live lease, it returns an empty pointer, not an error.
  std::expected<std::unique_ptr<StoreLock>, StoreError> TryLock(std::string_view name) override;
  // Rejects an empty name or one longer than kLockNameMax as Invalid. Each call makes a fresh
  // holder id, so two calls in one process compete like strangers. Between attempts it sleeps 20,
  // 40, 80, 160, then 250 ms each time, every pause cut to the time left. With one second of wait,
  // the pauses come to 800 ms after six of them, the seventh is cut to the remaining 200 ms, and
  // one last attempt follows. A database error returns at once. Running out of time returns an
  // empty pointer. Success returns a claim that renews its 30-second lease every 10 seconds and
  // deletes its row when destroyed.
  std::expected<std::unique_ptr<StoreLock>, StoreError> Lock(std::string_view name,
                                                              std::chrono::seconds wait) override;

  // Each claim returned by Lock holds its own copy of this pointer, for its renewals and its final
  // delete.
  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
