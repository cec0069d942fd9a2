// The share rows of the file repository (file_share): the items shared with a user by
// themselves, user and project shares written and removed, and the shared mark they set.
#include <algorithm>
#include <span>
#include <unordered_set>

#include "store/sqlstore/file_store.h"
#include "store/sqlstore/file_store_detail.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {

using filedetail::Condition;
using filedetail::CurrentShare;
using filedetail::kFileColumns;
using filedetail::kShareColumns;
using filedetail::Exec;
using filedetail::IdsOf;
using filedetail::QueryFiles;
using platform::mysql::Params;
using platform::mysql::Placeholders;

namespace {

// Rows of one multi-row insert: twelve placeholders a row, well below the statement limit.
constexpr std::size_t kRowChunk = 1000;

// Twelve placeholders, one for each value appendRow adds. The INSERT names no columns, so both
// must follow file_share's column order.
constexpr std::string_view kRowPlaceholders = "(?,?,?,?,?,?,?,?,?,?,?,?)";

void appendRow(Params& params, const SharedFile& row) {
  params.insert(params.end(),
                {row.ID, row.FileID, row.Parent, row.Initiator,
                 static_cast<std::int64_t>(row.ShareType), row.ShareWith, row.Expiration,
                 row.AllowReShare, row.AllowEdit, row.AllowEditMeta, row.TimeShared,
                 row.Created});
}

// A row that repeats a unique key (the same item, recipient, type, parent and granter) takes the
// new expiry and flags: sharing again with other rights changes the grant, never fails.
std::expected<void, StoreError> insertRows(platform::mysql::Pool& db,
                                           std::span<const SharedFile> rows) {
  // Each statement carries up to 1000 rows, which is 12 000 placeholders. For example, 2500 rows
  // give statements of 1000, 1000 and 500 rows. A failure stops the loop, and chunks already
  // written stay in the table.
  for (std::size_t at = 0; at < rows.size(); at += kRowChunk) {
    const auto chunk = rows.subspan(at, std::min(kRowChunk, rows.size() - at));
    std::string sql = "INSERT INTO file_share VALUES";
    Params params;
    params.reserve(chunk.size() * 12);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      sql += i == 0 ? " " : ", ";
      sql += kRowPlaceholders;
      appendRow(params, chunk[i]);
    }
    // On a duplicate key, the stored id, initiator, time_shared and created keep their old values;
    // only the expiry and the three flags take the new ones.
    sql +=
        " ON DUPLICATE KEY UPDATE expiration = VALUES(expiration), "
        "allow_reshare = VALUES(allow_reshare), allow_edit = VALUES(allow_edit), "
        "allow_edit_meta = VALUES(allow_edit_meta)";
    if (auto r = Exec(db, sql, params); !r) return r;
  }
  return {};
}

// A project share row: no expiry, no flags, both times the moment of the insert.
SharedFile projectRow(std::string_view fileID, std::string_view parent,
                      std::string_view initiator, std::string_view shareWith, std::int64_t now) {
  // Expiration and the three flags keep SharedFile's defaults.
  SharedFile row;
  row.ID = utils::NewID();
  row.FileID = std::string(fileID);
  row.Parent = std::string(parent);
  row.Initiator = std::string(initiator);
  row.ShareType = SHARE_TYPE_PROJECT;
  row.ShareWith = std::string(shareWith);
  row.TimeShared = now;
  row.Created = now;
  return row;
}

}  // namespace

std::expected<std::vector<File>, StoreError> fileRepository::GetShared(
    std::string_view userID, const std::vector<File>& roots) {
  // Returns current, untrashed shares to the user whose share parent is one of the roots' IDs. The
  // roots are queried 1000 IDs at a time, and with no roots no row query runs.
  const std::vector<std::string> rootIds = IdsOf(roots);
  const Condition current = CurrentShare();
  std::vector<File> files;
  auto read = filedetail::ForEachChunk(rootIds, [&](std::span<const std::string> chunk)
                                                    -> std::expected<void, StoreError> {
    // The order of the parameters follows the placeholders: the recipient, the chunk of parent
    // IDs, then CurrentShare's values.
    Params params{userID};
    params.insert(params.end(), chunk.begin(), chunk.end());
    params.insert(params.end(), current.params.begin(), current.params.end());
    auto rows = QueryFiles(*Db,
                           "SELECT " + std::string(kFileColumns) + ", " +
                               std::string(kShareColumns) +
                               " FROM file_cache JOIN file_share ON file_cache.id = "
                               "file_share.file_id WHERE file_cache.trash = 0 AND "
                               "file_share.share_with = ? AND file_share.parent IN (" +
                               platform::mysql::Placeholders(chunk.size()) + ") AND " +
                               current.sql,
                           params, true);
    if (!rows) return std::unexpected(rows.error());
    files.insert(files.end(), std::make_move_iterator(rows->begin()),
                 std::make_move_iterator(rows->end()));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // Marks::Read makes a failed favourites read fail the whole listing.
  if (auto e = filedetail::Enrich(*Db, files, userID, filedetail::Marks::Read); !e) {
    return std::unexpected(e.error());
  }
  return files;
}

std::expected<SharedFile, StoreError> fileRepository::NewShare(
    const File& file, std::string_view Parent, int shareType, std::string_view /*parent*/,
    std::string_view user, std::string_view targetUser, std::string_view expiration,
    bool allowReshare, bool allowEdit, bool allowEditMeta) {
  // The row is written with `Parent`; the fourth argument is never read. Created takes the file's
  // creation time, while TimeShared is now.
  SharedFile row;
  row.ID = utils::NewID();
  row.FileID = file.ID;
  row.Parent = std::string(Parent);
  row.Initiator = std::string(user);
  row.ShareType = shareType;
  row.ShareWith = std::string(targetUser);
  row.Expiration = std::string(expiration);
  row.AllowReShare = allowReshare;
  row.AllowEdit = allowEdit;
  row.AllowEditMeta = allowEditMeta;
  row.TimeShared = utils::Now();
  row.Created = file.Created;
  // If the row repeats an existing grant, the stored row keeps its old ID, but the returned row
  // carries the new one.
  if (auto r = insertRows(*Db, std::span(&row, 1)); !r) return std::unexpected(r.error());
  return row;
}

std::expected<void, StoreError> fileRepository::NewShares(const std::vector<SharedFile>& rows) {
  // Works on a copy, giving each row a new ID and all rows one shared TimeShared. Every other
  // field, including Created, is stored as given.
  std::vector<SharedFile> stamped(rows);
  const std::int64_t now = utils::Now();
  for (SharedFile& row : stamped) {
    row.ID = utils::NewID();
    row.TimeShared = now;
  }
  return insertRows(*Db, stamped);
}

std::expected<void, StoreError> fileRepository::NewFileShareFromProject(
    std::string_view fileID, std::string_view /*Parent*/, std::string_view userID,
    const std::vector<ProjectMember>& members, std::string_view projectID,
    std::string_view /*taskID*/) {
  const std::int64_t now = utils::Now();
  std::vector<SharedFile> rows;
  rows.reserve(members.size() + 1);
  // One row shares the file with the project itself under parent "0". Then each member except
  // `userID` gets a row whose parent is the project ID. For example, three members including the
  // user give three rows.
  rows.push_back(projectRow(fileID, "0", userID, projectID, now));
  for (const ProjectMember& m : members) {
    if (m.UserID != userID) rows.push_back(projectRow(fileID, projectID, userID, m.UserID, now));
  }
  return insertRows(*Db, rows);
}

std::expected<std::vector<ShareRow>, StoreError> fileRepository::GetShareRows(
    const std::vector<std::string>& ids) {
  std::vector<ShareRow> out;
  auto read = [&](std::span<const std::string> chunk) -> std::expected<void, StoreError> {
    // Both values are SHARE_TYPE_PROJECT, one for each join's condition ("<>" for byname, "=" for
    // byid), and they come before the chunk of file IDs.
    Params params{static_cast<std::int64_t>(SHARE_TYPE_PROJECT),
                  static_cast<std::int64_t>(SHARE_TYPE_PROJECT)};
    params.insert(params.end(), chunk.begin(), chunk.end());
    // Two joins rather than one with OR, so that each can use its unique key.
    auto rows = Db->Query(
        "SELECT file_share.id, file_share.parent, file_share.file_id, file_share.share_with, "
        "file_share.share_type, file_share.expiration, file_share.allow_reshare, "
        "file_share.allow_edit, file_share.allow_edit_meta, COALESCE(byid.id, byname.id, ''), "
        "file_share.initiator, "
        "COALESCE(byid.deactivated_at, byname.deactivated_at, 1) "
        "FROM file_share "
        "LEFT JOIN users byname ON file_share.share_type <> ? AND "
        "byname.username = file_share.initiator COLLATE utf8mb4_unicode_ci "
        "LEFT JOIN users byid ON file_share.share_type = ? AND byid.id = file_share.initiator "
        "WHERE file_share.file_id IN (" +
            Placeholders(chunk.size()) + ")",
        params);
    if (!rows) return std::unexpected(rows.error());
    for (auto& r : *rows) {
      ShareRow row;
      // TakeText moves the text out of the row, so each column is read once.
      row.ID = r.TakeText(0);
      row.Parent = r.TakeText(1);
      row.FileID = r.TakeText(2);
      row.ShareWith = r.TakeText(3);
      row.ShareType = static_cast<int>(r.Int64(4));
      row.Expiration = r.TakeText(5);
      row.AllowReShare = r.Bool(6);
      row.AllowEdit = r.Bool(7);
      row.AllowEditMeta = r.Bool(8);
      row.InitiatorID = r.TakeText(9);
      row.Initiator = r.TakeText(10);
      // The initiator counts as active only when a user was found and its deactivated_at is 0; an
      // unmatched initiator is always inactive.
      row.InitiatorActive = !row.InitiatorID.empty() && r.Int64(11) == 0;
      out.push_back(std::move(row));
    }
    return {};
  };
  if (auto done = filedetail::ForEachChunk(ids, read); !done) return std::unexpected(done.error());
  return out;
}

std::expected<void, StoreError> fileRepository::DeleteShareRows(
    const std::vector<std::string>& ids) {
  // Deletes by share row ID, 1000 at a time; chunks deleted before a failure stay deleted.
  return filedetail::ForEachChunk(
      ids, [&](std::span<const std::string> chunk) -> std::expected<void, StoreError> {
        return Exec(*Db,
                    "DELETE FROM file_share WHERE id IN (" + Placeholders(chunk.size()) + ")",
                    Params(chunk.begin(), chunk.end()));
      });
}

std::expected<void, StoreError> fileRepository::UpdateInheritedPermission(
    const FileSharePatch& patch, const std::vector<File>& items,
    const std::vector<std::string>& initiators) {
  // With no initiators nothing is updated, and an empty IN list would not be valid SQL anyway.
  if (initiators.empty()) return {};
  std::vector<std::pair<std::string, std::string>> pairs;  // (file_id, its folder)
  for (const File& f : items) pairs.emplace_back(f.ID, f.Parent);
  // Each statement takes up to 1000 (file, folder) pairs, which are two parameters each. For
  // example, 1500 items with 2 initiators give two statements: 6 + 2 + 2000 values, then 6 + 2 +
  // 1000.
  for (std::size_t at = 0; at < pairs.size(); at += filedetail::kIdChunk) {
    const std::size_t n = std::min(filedetail::kIdChunk, pairs.size() - at);
    std::string sql =
        "UPDATE file_share SET expiration = ?, allow_reshare = ?, allow_edit = ?, "
        "allow_edit_meta = ? WHERE share_with = ? AND share_type = ? AND initiator IN (" +
        Placeholders(initiators.size()) + ") AND (";
    // patch.ID is the recipient (share_with). Only user-type shares granted by one of `initiators`
    // on an item in its listed folder change.
    Params params{patch.Expiration, patch.AllowReShare, patch.AllowEdit, patch.AllowEditMeta,
                  patch.ID, static_cast<std::int64_t>(SHARE_TYPE_USER)};
    params.insert(params.end(), initiators.begin(), initiators.end());
    for (std::size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "(file_id = ? AND parent = ?)" : " OR (file_id = ? AND parent = ?)";
      params.emplace_back(pairs[at + i].first);
      params.emplace_back(pairs[at + i].second);
    }
    sql += ')';
    if (auto r = Exec(*Db, sql, params); !r) return r;
  }
  return {};
}

bool fileRepository::IsShared(std::string_view userID, std::string_view fileID) {
  // Any share type counts and expiry is not checked; a failed query reads as not shared.
  auto rows = Db->Query("SELECT 1 FROM file_share WHERE share_with = ? AND file_id = ? LIMIT 1",
                        {userID, fileID});
  return rows && !rows->empty();
}

// Marks the files shared and sets their modified time to one shared moment, 1000 IDs per
// statement.
std::expected<void, StoreError> fileRepository::SetFilesAsShared(const std::vector<File>& files) {
  const std::int64_t now = utils::Now();
  return filedetail::ForEachChunk(
      IdsOf(files), [&](std::span<const std::string> chunk) -> std::expected<void, StoreError> {
        Params params{now};
        params.insert(params.end(), chunk.begin(), chunk.end());
        return Exec(*Db,
                    "UPDATE file_cache SET shared = 1, modified = ? WHERE id IN (" +
                        Placeholders(chunk.size()) + ")",
                    params);
      });
}

std::expected<void, StoreError> fileRepository::UpdateUserPermission(
    const FileSharePatch& patch) {
  // Only the user-type share of this file to patch.ID changes.
  return Exec(*Db,
              "UPDATE file_share SET expiration = ?, allow_reshare = ?, allow_edit = ?, "
              "allow_edit_meta = ? WHERE share_with = ? AND file_id = ? AND share_type = ?",
              {patch.Expiration, patch.AllowReShare, patch.AllowEdit, patch.AllowEditMeta,
               patch.ID, patch.FileID, static_cast<std::int64_t>(SHARE_TYPE_USER)});
}

std::expected<void, StoreError> fileRepository::RemoveUserFromSharedFile(
    std::string_view fileID, std::string_view userID) {
  return Exec(*Db, "DELETE FROM file_share WHERE file_id = ? AND share_with = ? AND share_type = ?",
              {fileID, userID, static_cast<std::int64_t>(SHARE_TYPE_USER)});
}

// Returns, in input order, the files that had any share row to the user when the select ran; only
// user-type rows are deleted.
std::expected<std::vector<File>, StoreError> fileRepository::RemoveUserFromSharedFiles(
    const std::vector<File>& files, std::string_view userID) {
  std::unordered_set<std::string> shared;
  auto removed = filedetail::ForEachChunk(
      IdsOf(files), [&](std::span<const std::string> chunk) -> std::expected<void, StoreError> {
        Params params{userID};
        params.insert(params.end(), chunk.begin(), chunk.end());
        std::string in = "(";
        in += Placeholders(chunk.size());
        in += ')';
        auto rows = Db->Query(
            "SELECT DISTINCT file_id FROM file_share WHERE share_with = ? AND file_id IN " + in,
            params);
        if (!rows) return std::unexpected(rows.error());
        // No shares in this chunk means no DELETE for it.
        if (rows->empty()) return {};
        for (const auto& r : *rows) shared.insert(r.Text(0));
        // The type goes last to match the placeholder after the reused IN list.
        params.push_back(static_cast<std::int64_t>(SHARE_TYPE_USER));
        return Exec(*Db,
                    "DELETE FROM file_share WHERE share_with = ? AND file_id IN " + in +
                        " AND share_type = ?",
                    params);
      });
  if (!removed) return std::unexpected(removed.error());
  std::vector<File> out;
  for (const File& f : files) {
    if (shared.contains(f.ID)) out.push_back(f);
  }
  return out;
}

// The select and the delete share one WHERE clause and one parameter list, so the returned files
// are the files whose rows were deleted.
std::expected<std::vector<File>, StoreError> fileRepository::RemoveUserSharesMadeBy(
    const std::vector<File>& files, std::string_view userID, std::string_view initiator) {
  std::unordered_set<std::string> shared;
  auto removed = filedetail::ForEachChunk(
      IdsOf(files), [&](std::span<const std::string> chunk) -> std::expected<void, StoreError> {
        Params params{userID, initiator, static_cast<std::int64_t>(SHARE_TYPE_USER)};
        params.insert(params.end(), chunk.begin(), chunk.end());
        const std::string where =
            " FROM file_share WHERE share_with = ? AND initiator = ? AND share_type = ? AND "
            "file_id IN (" +
            Placeholders(chunk.size()) + ")";
        auto rows = Db->Query("SELECT DISTINCT file_id" + where, params);
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return {};
        for (const auto& r : *rows) shared.insert(r.Text(0));
        return Exec(*Db, "DELETE" + where, params);
      });
  if (!removed) return std::unexpected(removed.error());
  std::vector<File> out;
  for (const File& f : files) {
    if (shared.contains(f.ID)) out.push_back(f);
  }
  return out;
}

std::expected<void, StoreError> fileRepository::DeleteShareFromProject(
    std::string_view fileID, std::string_view projectID, std::string_view /*taskID*/) {
  // First the members' rows, whose parent is the project, then the project's own row, whose
  // share_with is the project. This matches the rows NewFileShareFromProject writes.
  if (auto members = Exec(*Db,
                          "DELETE FROM file_share WHERE file_id = ? AND parent = ? AND "
                          "share_type = ?",
                          {fileID, projectID, static_cast<std::int64_t>(SHARE_TYPE_PROJECT)});
      !members) {
    return members;
  }
  return Exec(*Db, "DELETE FROM file_share WHERE file_id = ? AND share_with = ?",
              {fileID, projectID});
}

std::expected<void, StoreError> fileRepository::DeleteSharesForFile(std::string_view fileID) {
  // Removes every share row of the file, of every type and recipient.
  return Exec(*Db, "DELETE FROM file_share WHERE file_id = ?", {fileID});
}

}  // namespace orvalis::sqlstore
