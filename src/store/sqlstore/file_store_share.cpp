// Share reads of the file repository: the items shared with a user by themselves, and the
// public links a user made on an item.
#include "store/sqlstore/file_store.h"
#include "store/sqlstore/file_store_detail.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {

using filedetail::Condition;
using filedetail::CurrentShare;
using filedetail::kFileColumns;
using filedetail::kShareColumns;
using filedetail::QueryFiles;
using platform::mysql::Params;

std::expected<std::vector<File>, StoreError> fileRepository::GetShared(
    std::string_view userID, const std::vector<File>& roots) {
  std::vector<std::string> rootIds;
  rootIds.reserve(roots.size());
  for (const File& r : roots) rootIds.push_back(r.ID);
  const Condition current = CurrentShare();
  std::vector<File> files;
  auto read = filedetail::ForEachChunk(rootIds, [&](std::span<const std::string> chunk)
                                                    -> std::expected<void, StoreError> {
    Params params{userID};
    params.insert(params.end(), chunk.begin(), chunk.end());
    params.insert(params.end(), current.params.begin(), current.params.end());
    auto rows = QueryFiles(*Db,
                           "SELECT " + std::string(kFileColumns) + ", " +
                               std::string(kShareColumns) +
                               " FROM file_cache JOIN file_share ON file_cache.id = "
                               "file_share.file_id WHERE file_share.share_with = ? AND "
                               "file_share.parent IN (" +
                               platform::mysql::Placeholders(chunk.size()) + ") AND " +
                               current.sql,
                           params, true);
    if (!rows) return std::unexpected(rows.error());
    files.insert(files.end(), std::make_move_iterator(rows->begin()),
                 std::make_move_iterator(rows->end()));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  if (auto e = filedetail::Enrich(*Db, files, userID, filedetail::Marks::Read); !e) {
    return std::unexpected(e.error());
  }
  return files;
}

std::expected<std::vector<ExternalShare>, StoreError> fileRepository::FindUserLinksForFile(
    std::string_view userID, std::string_view fileID) {
  auto rows = Db->Query(
      "SELECT id, owner, file_id, password_protected, password, source, parent, share_token, "
      "share_time, message, expiration, allow_download, allow_upload, downloaded, accessed, "
      "active FROM external_share WHERE file_id = ? AND owner = ? AND active = ?",
      {fileID, userID, true});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ExternalShare> links;
  links.reserve(rows->size());
  for (const auto& r : *rows) {
    ExternalShare l;
    l.ID = r.Text(0);
    l.Owner = r.Text(1);
    l.FileID = r.Text(2);
    l.PasswordProtected = r.Bool(3);
    l.Password = r.Text(4);
    l.Source = r.Text(5);
    l.Parent = r.Text(6);
    l.ShareToken = r.Text(7);
    l.ShareTime = r.Int64(8);
    l.Message = r.Text(9);
    l.Expiration = r.Text(10);
    l.AllowDownload = r.Bool(11);
    l.AllowUpload = r.Bool(12);
    l.Downloaded = r.Int64(13);
    l.Accessed = r.Int64(14);
    l.Active = r.Bool(15);
    links.push_back(std::move(l));
  }
  return links;
}


std::expected<SharedFile, StoreError> fileRepository::NewShare(
    const File& file, std::string_view Parent, int shareType, std::string_view /*parent*/,
    std::string_view user, std::string_view targetUser, std::string_view expiration,
    bool allowReshare, bool allowEdit, bool allowEditMeta) {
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
  // A repeated share of the same item with the same recipient under the same parent is a
  // no-op: the unique key of the table skips it.
  auto r = Db->Exec("INSERT IGNORE INTO file_share VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
                    {row.ID, row.FileID, row.Parent, row.Initiator,
                     static_cast<std::int64_t>(row.ShareType), row.ShareWith, row.Expiration,
                     row.AllowReShare, row.AllowEdit, row.AllowEditMeta, row.TimeShared,
                     row.Created});
  if (!r) return std::unexpected(r.error());
  return row;
}

bool fileRepository::IsShared(std::string_view userID, std::string_view fileID) {
  auto rows = Db->Query("SELECT 1 FROM file_share WHERE share_with = ? AND file_id = ? LIMIT 1",
                        {userID, fileID});
  return rows && !rows->empty();
}

std::expected<void, StoreError> fileRepository::UpdateUserPermission(
    const FileSharePatch& patch) {
  auto r = Db->Exec(
      "UPDATE file_share SET expiration = ?, allow_reshare = ?, allow_edit = ?, "
      "allow_edit_meta = ? WHERE share_with = ? AND file_id = ? AND share_type = ?",
      {patch.Expiration, patch.AllowReShare, patch.AllowEdit, patch.AllowEditMeta, patch.ID,
       patch.FileID, static_cast<std::int64_t>(SHARE_TYPE_USER)});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, StoreError> fileRepository::RemoveUserFromSharedFile(
    std::string_view fileID, std::string_view userID) {
  auto r = Db->Exec("DELETE FROM file_share WHERE file_id = ? AND share_with = ? AND share_type = ?",
                    {fileID, userID, static_cast<std::int64_t>(SHARE_TYPE_USER)});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, StoreError> fileRepository::DeleteSharesForFile(std::string_view fileID) {
  auto r = Db->Exec("DELETE FROM file_share WHERE file_id = ?", {fileID});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace orvalis::sqlstore
