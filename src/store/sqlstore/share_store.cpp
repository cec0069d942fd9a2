// Public links: every insert gives all sixteen columns by position and every read takes the
// whole row in table order.
#include "store/sqlstore/share_store.h"

#include <cstdint>
#include <string>

#include "store/sqlstore/file_store_detail.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {
namespace {

using platform::mysql::Params;
using platform::mysql::Row;

constexpr std::string_view kSelect =
    "SELECT id, owner, file_id, password_protected, password, source, parent, share_token, "
    "share_time, message, expiration, allow_download, allow_upload, downloaded, accessed, "
    "active FROM external_share";

ExternalShare scanLink(const Row& r) {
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
  return l;
}

std::expected<std::vector<ExternalShare>, StoreError> queryLinks(platform::mysql::Pool& db,
                                                                 std::string_view where,
                                                                 const Params& params) {
  auto rows = db.Query(std::string(kSelect) + " WHERE " + std::string(where), params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ExternalShare> links;
  links.reserve(rows->size());
  for (const Row& r : *rows) links.push_back(scanLink(r));
  return links;
}

}  // namespace

std::expected<SharedLinks, StoreError> shareRepository::NewShare(std::string_view userID,
                                                                 std::string_view shareToken,
                                                                 const Request& share) {
  const std::string source = share.Source.empty() ? std::string(shareToken) : share.Source;
  const std::int64_t now = utils::Now();
  auto r = Db->Exec("INSERT INTO external_share VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                    {utils::NewID(), userID, share.Item, share.PasswordProtected, share.Password,
                     source, share.Parent, shareToken, now, share.Message, share.Expiration,
                     share.AllowDownload, share.AllowUpload, std::int64_t{0}, std::int64_t{0},
                     true});
  if (!r) return std::unexpected(r.error());
  SharedLinks link;
  link.ID = std::string(shareToken);
  link.ShareTime = now;
  link.Expiration = share.Expiration;
  link.PasswordProtected = share.PasswordProtected;
  link.AllowDownload = share.AllowDownload;
  link.AllowUpload = share.AllowUpload;
  link.Message = share.Message;
  return link;
}

std::expected<std::vector<ExternalShare>, StoreError> shareRepository::FindByID(
    std::string_view fileID) {
  return queryLinks(*Db, "file_id = ?", {fileID});
}

std::expected<std::vector<ExternalShare>, StoreError> shareRepository::FindUserLinksForFile(
    std::string_view userID, std::string_view fileID) {
  return queryLinks(*Db, "file_id = ? AND owner = ? AND active = ?", {fileID, userID, true});
}

std::expected<void, StoreError> shareRepository::EnableLinksForUser(std::string_view userID,
                                                                    bool status,
                                                                    const File& file) {
  const filedetail::Condition subtree = filedetail::SubtreeOf(file.Location());
  Params params{status, userID, file.ID, file.Storage};
  params.insert(params.end(), subtree.params.begin(), subtree.params.end());
  auto r = Db->Exec(
      "UPDATE external_share SET active = ? WHERE owner = ? AND file_id IN (SELECT file_cache.id "
      "FROM file_cache WHERE file_cache.id = ? OR (file_cache.storage = ? AND " +
          subtree.sql + "))",
      params);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace orvalis::sqlstore
