// Writes of the file tree. An operation of several statements that must change together runs
// them as one transaction, so a failure or a crash between two of them leaves none applied.
#include <unordered_set>

#include "store/sqlstore/file_store.h"
#include "store/sqlstore/file_store_detail.h"
#include "store/sqlstore/write_guards.h"
#include "utils/clock.h"
#include "utils/fault_points.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {

using filedetail::Condition;
using filedetail::ForEachChunk;
using filedetail::kFileColumns;
using filedetail::Exec;
using filedetail::IdsOf;
using filedetail::QueryFiles;
using filedetail::SubtreeOf;
using platform::mysql::Params;
using platform::mysql::Placeholders;

namespace {

// Builds parameters in the order the SQL expects: the chunk's IDs for the IN list first, then
// trailing values such as the owner.
Params idsThen(std::span<const std::string> ids,
               std::initializer_list<platform::mysql::Value> rest) {
  Params p(ids.begin(), ids.end());
  p.insert(p.end(), rest);
  return p;
}

// One statement rewrites the leading location `from` to `to` in every path of the subtree, so
// a subtree is never left half on the old and half on the new location.
std::expected<void, StoreError> movePaths(platform::mysql::Pool& db, std::string_view from,
                                          std::string_view to, std::string_view fromStorage,
                                          std::string_view toStorage) {
  // Parameters follow the placeholders from left to right: new prefix for CONCAT, old prefix for
  // CHAR_LENGTH, new storage, old storage, then the subtree condition's own values.
  const Condition sub = SubtreeOf(from);
  Params params{to, from, toStorage, fromStorage};
  params.insert(params.end(), sub.params.begin(), sub.params.end());
  // SUBSTRING from CHAR_LENGTH(from) + 1 keeps what follows the old prefix. With from "/a" and to
  // "/b/a", the path "/a/x" keeps "/x" and becomes "/b/a/x".
  return Exec(db,
              "UPDATE file_cache SET path = CONCAT(?, SUBSTRING(path, CHAR_LENGTH(?) + 1)), "
              "storage = ? WHERE storage = ? AND " +
                  sub.sql,
              params);
}

// The listed rows (of one owner when owner is given) that match an extra join and condition.
std::expected<std::vector<File>, StoreError> findListed(platform::mysql::Pool& db,
                                                        const std::vector<std::string>& ids,
                                                        const std::string& from,
                                                        const std::string& ownerColumn,
                                                        std::string_view owner) {
  std::vector<File> found;
  // Reads the IDs chunk by chunk so each IN list stays bounded, moving each chunk's rows into
  // found.
  auto read = ForEachChunk(ids, [&](std::span<const std::string> chunk)
                                    -> std::expected<void, StoreError> {
    auto rows = QueryFiles(db,
                           "SELECT " + std::string(kFileColumns) + " FROM " + from +
                               " WHERE file_cache.id IN (" + Placeholders(chunk.size()) +
                               ") AND " + ownerColumn + " = ?",
                           idsThen(chunk, {owner}), false);
    if (!rows) return std::unexpected(rows.error());
    found.insert(found.end(), std::make_move_iterator(rows->begin()),
                 std::make_move_iterator(rows->end()));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return found;
}

std::expected<void, StoreError> setTrash(platform::mysql::Pool& db,
                                         const std::vector<std::string>& ids,
                                         std::string_view owner, bool trash) {
  // Parameters go trash flag, chunk IDs, owner, matching the SET, the IN list and the owner test.
  // Listed rows of other owners are left as they are.
  return ForEachChunk(ids, [&](std::span<const std::string> chunk) {
    return Exec(db,
                "UPDATE file_cache SET trash = ? WHERE id IN (" + Placeholders(chunk.size()) +
                    ") AND owner = ?",
                [&] {
                  Params p{trash};
                  p.insert(p.end(), chunk.begin(), chunk.end());
                  p.emplace_back(owner);
                  return p;
                }());
  });
}

// The folders below the folder that have a trash row of their own: a folder's restore leaves
// them, and everything below them, in the trash.
std::expected<std::vector<File>, StoreError> trashedFoldersBelow(platform::mysql::Pool& db,
                                                                 const File& folder) {
  // DISTINCT collapses a folder that joins to several trash rows into one result.
  const Condition sub = SubtreeOf(folder.Location());
  Params params{folder.Storage};
  params.insert(params.end(), sub.params.begin(), sub.params.end());
  return QueryFiles(db,
                    "SELECT DISTINCT " + std::string(kFileColumns) +
                        " FROM file_cache JOIN file_trash ON file_cache.id = file_trash.file_id "
                        "WHERE file_cache.is_folder = 1 AND file_cache.storage = ? AND " +
                        sub.sql,
                    params, false);
}

std::expected<void, StoreError> flagSubtree(platform::mysql::Pool& db, const File& folder,
                                            bool trash) {
  // Flags every row the subtree condition matches in the folder's storage, whatever its owner.
  const Condition sub = SubtreeOf(folder.Location());
  Params params{trash, folder.Storage};
  params.insert(params.end(), sub.params.begin(), sub.params.end());
  return Exec(db, "UPDATE file_cache SET trash = ? WHERE storage = ? AND " + sub.sql, params);
}

// Items with a trash row of their own stay in the trash, and so do the subtrees of such folders.
std::expected<void, StoreError> restoreSubtree(platform::mysql::Pool& db, const File& folder) {
  // The kept folders are read before the update, while their trash rows still mark them.
  auto kept = trashedFoldersBelow(db, folder);
  if (!kept) return std::unexpected(kept.error());
  const Condition sub = SubtreeOf(folder.Location());
  // Rows with a trash row of their own are skipped, so items trashed separately inside the folder
  // stay trashed.
  std::string sql =
      "UPDATE file_cache SET trash = 0 WHERE storage = ? AND " + sub.sql +
      " AND id NOT IN (SELECT file_id FROM file_trash)";
  Params params{folder.Storage};
  params.insert(params.end(), sub.params.begin(), sub.params.end());
  // Normally a handful; past that, restore and then flag the kept subtrees again, so the
  // statement stays far below the placeholder limit.
  constexpr std::size_t kInline = 200;
  // With 200 kept folders or fewer, each kept subtree is excluded in the same statement. With 201
  // or more, the whole subtree is cleared and each kept subtree is flagged again, one statement
  // each, inside the caller's transaction.
  const bool inlineKept = kept->size() <= kInline;
  if (inlineKept) {
    for (const File& k : *kept) {
      const Condition inner = SubtreeOf(k.Location());
      sql += " AND NOT " + inner.sql;
      params.insert(params.end(), inner.params.begin(), inner.params.end());
    }
  }
  if (auto r = Exec(db, sql, params); !r) return r;
  if (!inlineKept) {
    for (const File& k : *kept) {
      if (auto r = flagSubtree(db, k, true); !r) return r;
    }
  }
  return {};
}

}  // namespace

// Inserts a non-folder row whose created and modified both come from the clock, not from f. It
// returns the caller's ID rather than a new one.
std::expected<std::string, StoreError> fileRepository::AddFile(const File& f) {
  const std::int64_t now = utils::Now();
  auto r = Exec(*Db,
                "INSERT INTO file_cache(id, owner, parent, storage, path, name, displayname, size, "
                "type, is_folder, shared, created, modified) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '0', ?, ?, ?)",
                {f.ID, f.Owner, f.Parent, f.Storage, f.Path, f.Name, f.DisplayName, f.Size, f.Type,
                 f.Shared, now, now});
  if (!r) return std::unexpected(r.error());
  return f.ID;
}

std::expected<std::string, StoreError> fileRepository::AddFolder(
    std::string_view owner, std::string_view parent, std::string_view storage,
    std::string_view path, std::int64_t size, std::string_view name, std::string_view displayname,
    bool shared) {
  const std::int64_t now = utils::Now();
  // The folder's ID is generated here and returned only once the insert succeeds.
  std::string id = utils::NewID();
  auto r = Exec(*Db,
                "INSERT INTO file_cache(id, owner, parent, storage, path, name, displayname, size, "
                "type, is_folder, shared, created, modified) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '1', ?, ?, ?)",
                {id, owner, parent, storage, path, name, displayname, size, kFolderType, shared,
                 now, now});
  if (!r) return std::unexpected(r.error());
  return id;
}

std::expected<void, StoreError> fileRepository::UpdateFile(const File& f) {
  // Writes every column from f, including created and the trash flag. Modified is set to now.
  return Exec(*Db,
              "UPDATE file_cache SET owner = ?, parent = ?, storage = ?, path = ?, name = ?, "
              "displayname = ?, size = ?, type = ?, is_folder = ?, shared = ?, created = ?, "
              "modified = ?, trash = ? WHERE id = ?",
              {f.Owner, f.Parent, f.Storage, f.Path, f.Name, f.DisplayName, f.Size, f.Type,
               f.IsFolder, f.Shared, f.Created, utils::Now(), f.Trash, f.ID});
}

std::expected<bool, StoreError> fileRepository::ClaimUploadSize(std::string_view id,
                                                               std::int64_t size) {
  // The size = 0 test lets only one caller claim the upload: of two racing callers, only the one
  // whose update changes the row sees affected == 1. An unknown ID also yields false.
  auto r = Db->Exec("UPDATE file_cache SET size = ?, modified = ? WHERE id = ? AND size = 0",
                    {size, utils::Now(), id});
  if (!r) return std::unexpected(r.error());
  return r->affected == 1;
}

std::expected<void, StoreError> fileRepository::UpdateSize(std::int64_t size,
                                                           std::string_view fileID) {
  return Exec(*Db, "UPDATE file_cache SET size = ?, modified = ? WHERE id = ?",
              {size, utils::Now(), fileID});
}

std::expected<void, StoreError> fileRepository::UpdateParentID(std::string_view fileID,
                                                               std::string_view id,
                                                               std::string_view storage) {
  return Exec(*Db, "UPDATE file_cache SET parent = ? WHERE id = ? AND storage = ?",
              {id, fileID, storage});
}

std::expected<void, StoreError> fileRepository::RenameFile(const File& file,
                                                           std::string_view storage,
                                                           std::string_view name,
                                                           std::string_view newName) {
  // The new location is the parent path plus the new name. The subtree's paths and the row's name
  // change in one transaction, so a failed rename also rolls back the path move.
  const std::string to = file.Path + "/" + std::string(name);
  return Db->InTransaction([&]() -> std::expected<void, StoreError> {
    if (auto moved = movePaths(*Db, file.Location(), to, storage, storage); !moved) return moved;
    return Exec(*Db,
                "UPDATE file_cache SET name = ?, displayname = ? WHERE storage = ? AND id = ?",
                {name, newName, storage, file.ID});
  });
}

std::expected<void, StoreError> fileRepository::RenameRecord(const File& file,
                                                             std::string_view name,
                                                             std::string_view newName) {
  return Exec(*Db, "UPDATE file_cache SET name = ?, displayname = ? WHERE storage = ? AND id = ?",
              {name, newName, file.Storage, file.ID});
}

std::expected<void, StoreError> fileRepository::RenamePath(const File& file,
                                                           std::string_view storage,
                                                           std::string_view movePath) {
  // Moves the item under movePath, possibly into another storage. The descendants' paths and
  // storage are rewritten from the old location to movePath/name, then the row itself gets the new
  // parent path and storage.
  const std::string to = std::string(movePath) + "/" + file.Name;
  return Db->InTransaction([&]() -> std::expected<void, StoreError> {
    if (auto moved = movePaths(*Db, file.Location(), to, file.Storage, storage); !moved) {
      return moved;
    }
    return Exec(*Db, "UPDATE file_cache SET path = ?, storage = ? WHERE storage = ? AND id = ?",
                {movePath, storage, file.Storage, file.ID});
  });
}

std::expected<void, StoreError> fileRepository::TrashFile(std::string_view userID,
                                                          const std::vector<std::string>& ids) {
  // An empty list returns at once, before any transaction is opened.
  if (ids.empty()) return {};
  // The trash rows and every flag below the folders go together: a retry after a failure finds
  // the folder untouched, never flagged with its subtree half done.
  return Db->InTransaction([&]() -> std::expected<void, StoreError> {
    // Only listed IDs owned by the user go on; the others are dropped without an error.
    auto found = findListed(*Db, ids, "file_cache", "file_cache.owner", userID);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return {};

    // Three placeholders a row: a third of the ID chunk keeps the statement as small.
    constexpr std::size_t kRows = filedetail::kIdChunk / 3;
    for (std::size_t at = 0; at < found->size(); at += kRows) {
      const std::size_t n = std::min(kRows, found->size() - at);
      std::string sql = "INSERT INTO file_trash(id, file_id, owner) VALUES ";
      Params params;
      for (std::size_t i = 0; i < n; ++i) {
        sql += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
        // Each trash row gets a fresh ID, so trashing an item again adds another row instead of
        // replacing one; RestoreTrashed removes the duplicates.
        params.insert(params.end(), {utils::NewID(), (*found)[at + i].ID, userID});
      }
      if (auto r = Exec(*Db, sql, params); !r) return r;
    }

    if (auto r = setTrash(*Db, IdsOf(*found), userID, true); !r) return r;
    // When this fault point is hit, the error aborts the transaction, so the trash rows and flags
    // written above are rolled back.
    if (faults::Hit("trash.flagged")) return std::unexpected(StoreError::Unavailable("stopped"));
    // Everything below a trashed folder is flagged too, of every owner; only the folder itself
    // has a trash row.
    for (const File& f : *found) {
      if (!f.IsFolder) continue;
      if (auto r = flagSubtree(*Db, f, true); !r) return r;
    }
    return {};
  });
}

std::expected<void, StoreError> fileRepository::RestoreFile(std::string_view userID,
                                                            const std::vector<std::string>& ids) {
  // Same as RestoreTrashed, with the list of restored items dropped.
  auto restored = RestoreTrashed(userID, ids);
  if (!restored) return std::unexpected(restored.error());
  return {};
}

std::expected<std::vector<File>, StoreError> fileRepository::RestoreTrashed(
    std::string_view userID, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<File>{};
  // Matches on the trash row's owner, so a user restores only what they trashed, whoever owns the
  // file.
  auto found = findListed(*Db, ids,
                          "file_cache JOIN file_trash ON file_cache.id = file_trash.file_id",
                          "file_trash.owner", userID);
  if (!found) return std::unexpected(found.error());
  // One entry per item, though an item may have been trashed (and joined) more than once.
  std::vector<File> items;
  std::unordered_set<std::string> seen;
  for (File& f : *found) {
    // The first row for each ID is kept, and later rows from repeated trash rows are skipped.
    if (seen.insert(f.ID).second) items.push_back(std::move(f));
  }
  if (items.empty()) return items;

  // The flags, the trash rows and the subtrees change together.
  auto done = Db->InTransaction([&]() -> std::expected<void, StoreError> {
    const std::vector<std::string> itemIds = IdsOf(items);
    // Flags are cleared first, then this user's trash rows for the items are deleted, then folder
    // subtrees are restored. restoreSubtree consults file_trash, so these items no longer count as
    // trashed by the time it runs.
    if (auto r = setTrash(*Db, itemIds, userID, false); !r) return r;
    auto removed = ForEachChunk(itemIds, [&](std::span<const std::string> chunk) {
      return Exec(*Db,
                  "DELETE FROM file_trash WHERE file_id IN (" + Placeholders(chunk.size()) +
                      ") AND owner = ?",
                  idsThen(chunk, {userID}));
    });
    if (!removed) return removed;
    for (const File& f : items) {
      if (!f.IsFolder) continue;
      if (auto r = restoreSubtree(*Db, f); !r) return r;
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  // The in-memory copies change only after the transaction commits, so a failure returns the error
  // and no altered items.
  for (File& f : items) f.Restore();
  return items;
}

std::expected<bool, StoreError> fileRepository::Delete(std::string_view id,
                                                       std::string_view storage) {
  // Removes the row and its trash rows together, and returns true whenever both statements
  // succeed, even if no row matched.
  auto done = Db->InTransaction([&]() -> std::expected<void, StoreError> {
    if (auto r = Exec(*Db, "DELETE FROM file_cache WHERE id = ? AND storage = ?", {id, storage});
        !r) {
      return r;
    }
    return Exec(*Db, "DELETE FROM file_trash WHERE file_id = ?", {id});
  });
  if (!done) return std::unexpected(done.error());
  return true;
}

std::expected<void, StoreError> fileRepository::DeleteDrive(std::string_view id) {
  // kOfNode picks rows whose file belongs to the drive. Trash and share rows are deleted before
  // file_cache because the subquery finds them through file_cache rows.
  constexpr std::string_view kOfNode =
      " WHERE file_id IN (SELECT id FROM file_cache WHERE storage = ?)";
  return Db->InTransaction([&]() -> std::expected<void, StoreError> {
    if (auto r = Exec(*Db, "DELETE FROM file_trash" + std::string(kOfNode), {id}); !r) return r;
    if (auto r = Exec(*Db, "DELETE FROM file_share" + std::string(kOfNode), {id}); !r) return r;
    if (auto r = Exec(*Db, "DELETE FROM file_cache WHERE storage = ?", {id}); !r) return r;
    // The drive's write guard row and then its storage row are deleted last, once nothing refers
    // to the drive.
    if (auto r = Exec(*Db, "DELETE FROM write_guards WHERE name = ?", {TreeGuard(std::string(id))});
        !r) {
      return r;
    }
    return Exec(*Db, "DELETE FROM file_storage WHERE id = ?", {id});
  });
}

std::expected<void, StoreError> fileRepository::AddFavourite(std::string_view userID,
                                                             std::string_view fileID) {
  // IGNORE: a mark set twice at once stays one row (the table's unique key).
  return Exec(*Db,
              "INSERT IGNORE INTO favourites(id, user_id, app, item_id) VALUES (?, ?, ?, ?)",
              {utils::NewID(), userID, "files", fileID});
}

std::expected<void, StoreError> fileRepository::RemoveFavourite(std::string_view userID,
                                                                std::string_view fileID) {
  return Exec(*Db, "DELETE FROM favourites WHERE user_id = ? AND item_id = ? AND app = ?",
              {userID, fileID, "files"});
}

std::expected<void, StoreError> fileRepository::SetFilesAsUnshared(const std::vector<File>& files) {
  // Clears shared only on listed files with no internal and no external share left, so a file
  // still shared another way keeps its flag.
  return ForEachChunk(IdsOf(files), [&](std::span<const std::string> chunk) {
    return Exec(*Db,
                "UPDATE file_cache SET shared = 0 WHERE id IN (" + Placeholders(chunk.size()) +
                    ") AND NOT EXISTS (SELECT 1 FROM file_share WHERE file_share.file_id = "
                    "file_cache.id) AND NOT EXISTS (SELECT 1 FROM external_share WHERE "
                    "external_share.file_id = file_cache.id)",
                Params(chunk.begin(), chunk.end()));
  });
}

}  // namespace orvalis::sqlstore
