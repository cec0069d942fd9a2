// Public links: every insert gives all sixteen columns by position and every read takes the
// whole row in table order.
#include "store/sqlstore/share_store.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "store/sqlstore/file_store_detail.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {
namespace {

using platform::mysql::Params;
using platform::mysql::Row;

// The sixteen columns in table order, qualified so they survive joins.
constexpr std::string_view kLinkColumns =
    "external_share.id, external_share.owner, external_share.file_id, "
    "external_share.password_protected, external_share.password, external_share.source, "
    "external_share.parent, external_share.share_token, external_share.share_time, "
    "external_share.message, external_share.expiration, external_share.allow_download, "
    "external_share.allow_upload, external_share.downloaded, external_share.accessed, "
    "external_share.active";
// Number of columns in filedetail::kFileColumns. FindByParent selects those first, so the link
// columns start at this index and scanLink reads them from there. This must change whenever that
// list changes.
constexpr std::size_t kFileColumnCount = 14;

std::string selectLinks() { return "SELECT " + std::string(kLinkColumns) + " FROM external_share"; }

// The link columns from index `at` on (0, or after the file columns of a join).
ExternalShare scanLink(const Row& r, std::size_t at = 0) {
  ExternalShare l;
  l.ID = r.Text(at + 0);
  l.Owner = r.Text(at + 1);
  l.FileID = r.Text(at + 2);
  l.PasswordProtected = r.Bool(at + 3);
  l.Password = r.Text(at + 4);
  l.Source = r.Text(at + 5);
  l.Parent = r.Text(at + 6);
  l.ShareToken = r.Text(at + 7);
  l.ShareTime = r.Int64(at + 8);
  l.Message = r.Text(at + 9);
  l.Expiration = r.Text(at + 10);
  l.AllowDownload = r.Bool(at + 11);
  l.AllowUpload = r.Bool(at + 12);
  l.Downloaded = r.Int64(at + 13);
  l.Accessed = r.Int64(at + 14);
  l.Active = r.Bool(at + 15);
  return l;
}

std::expected<std::vector<ExternalShare>, StoreError> queryLinks(platform::mysql::Pool& db,
                                                                 std::string_view where,
                                                                 const Params& params) {
  // The condition is pasted after WHERE as given, so callers pass only column names and
  // placeholders, with the values in params. Unqualified names resolve to external_share, the only
  // table here.
  auto rows = db.Query(selectLinks() + " WHERE " + std::string(where), params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ExternalShare> links;
  links.reserve(rows->size());
  for (const Row& r : *rows) links.push_back(scanLink(r));
  return links;
}

// The sixteen values of a new active link, in column order.
void appendLinkValues(Params& params, std::string_view userID, std::string_view shareToken,
                      const Request& share, std::int64_t now) {
  // A link with no source of its own takes its token as its source, so UpdateLink and DeleteLink
  // can address it by that token.
  const std::string source = share.Source.empty() ? std::string(shareToken) : share.Source;
  // The order matches kLinkColumns. Each row gets a fresh ID and zero downloaded and accessed
  // counts, and it starts active.
  params.insert(params.end(),
                {utils::NewID(), userID, share.Item, share.PasswordProtected, share.Password,
                 source, share.Parent, shareToken, now, share.Message, share.Expiration,
                 share.AllowDownload, share.AllowUpload, std::int64_t{0}, std::int64_t{0}, true});
}

// One row of sixteen placeholders, one per column; NewShares repeats it once per link,
// comma-separated.
constexpr std::string_view kLinkRow = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// Rows per insert: 16 000 placeholders, well below MySQL's limit per statement.
constexpr std::size_t kLinkChunk = 1000;

}  // namespace

std::expected<SharedLinks, StoreError> shareRepository::NewShare(std::string_view userID,
                                                                 std::string_view shareToken,
                                                                 const Request& share) {
  // The same timestamp is stored as share_time and returned, so the result matches the row.
  const std::int64_t now = utils::Now();
  Params params;
  appendLinkValues(params, userID, shareToken, share, now);
  auto r = Db->Exec("INSERT INTO external_share VALUES" + std::string(kLinkRow), params);
  if (!r) return std::unexpected(r.error());
  SharedLinks link;
  // The returned ID is the share token, not the generated row ID, which this method does not
  // return.
  link.ID = std::string(shareToken);
  link.ShareTime = now;
  link.Expiration = share.Expiration;
  link.PasswordProtected = share.PasswordProtected;
  link.AllowDownload = share.AllowDownload;
  link.AllowUpload = share.AllowUpload;
  link.Message = share.Message;
  return link;
}

std::expected<void, StoreError> shareRepository::NewShares(
    std::string_view userID, const std::vector<std::pair<std::string, Request>>& links) {
  const std::int64_t now = utils::Now();
  // Splits the links into statements of at most kLinkChunk rows. For example, 2500 links give rows
  // 0–999, 1000–1999 and 2000–2499, which is three inserts. No links means no statement and
  // success.
  for (std::size_t from = 0; from < links.size(); from += kLinkChunk) {
    const std::size_t to = std::min(links.size(), from + kLinkChunk);
    std::string sql = "INSERT INTO external_share VALUES";
    Params params;
    params.reserve((to - from) * 16);
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) sql += ',';
      sql += kLinkRow;
      appendLinkValues(params, userID, links[i].first, links[i].second, now);
    }
    // A failed chunk returns at once. Chunks sent before it are not undone here, and later ones
    // are not sent.
    if (auto r = Db->Exec(sql, params); !r) return std::unexpected(r.error());
  }
  return {};
}

std::expected<std::optional<ExternalShare>, StoreError> shareRepository::FindByToken(
    std::string_view token) {
  // Only active links match, so an inactive token gives the empty optional, the same as an unknown
  // one.
  auto links = queryLinks(*Db, "share_token = ? AND active = ?", {token, true});
  if (!links) return std::unexpected(links.error());
  if (links->empty()) return std::optional<ExternalShare>{};
  // When several rows match, the last one in the order the server returned is used, since no ORDER
  // BY is given.
  return std::optional<ExternalShare>(std::move(links->back()));
}

std::expected<std::vector<LinkedItem>, StoreError> shareRepository::FindByParent(
    std::string_view source, std::string_view fileID) {
  // One query for the links and their items: a folder of many children costs no more. The
  // item's own parent decides, not the link's: an item moved away is no longer below.
  auto rows = Db->Query("SELECT " + std::string(filedetail::kFileColumns) + ", " +
                            std::string(kLinkColumns) +
                            " FROM external_share JOIN file_cache ON file_cache.id = "
                            "external_share.file_id WHERE external_share.source = ? AND "
                            "file_cache.parent = ? AND file_cache.trash = 0",
                        {source, fileID});
  if (!rows) return std::unexpected(rows.error());
  std::vector<LinkedItem> items;
  items.reserve(rows->size());
  for (const Row& r : *rows) {
    // Each row holds the file columns first and the link columns after them. The link is therefore
    // read from offset kFileColumnCount, and the file from zero.
    items.push_back({scanLink(r, kFileColumnCount), filedetail::ScanFile(r)});
  }
  return items;
}

std::expected<std::vector<ExternalShare>, StoreError> shareRepository::FindByID(
    std::string_view fileID) {
  // Returns every link on the file, from any owner, whether active or not.
  return queryLinks(*Db, "file_id = ?", {fileID});
}

std::expected<std::vector<ExternalShare>, StoreError> shareRepository::FindUserLinksForFile(
    std::string_view userID, std::string_view fileID) {
  // Only the user's own links that are still active.
  return queryLinks(*Db, "file_id = ? AND owner = ? AND active = ?", {fileID, userID, true});
}

std::expected<void, StoreError> shareRepository::EnableLinksForUser(std::string_view userID,
                                                                    bool status,
                                                                    const File& file) {
  // The condition selects the items under the file's location; its SQL goes after the storage
  // check below.
  const filedetail::Condition subtree = filedetail::SubtreeOf(file.Location());
  // The bind order must follow the placeholders: status, owner, file ID, storage, and then the
  // subtree's own values, since its SQL comes last.
  Params params{status, userID, file.ID, file.Storage};
  params.insert(params.end(), subtree.params.begin(), subtree.params.end());
  // Switches links on the file itself, or on any item of the same storage within its subtree, but
  // only those the user owns.
  auto r = Db->Exec(
      "UPDATE external_share SET active = ? WHERE owner = ? AND file_id IN (SELECT file_cache.id "
      "FROM file_cache WHERE file_cache.id = ? OR (file_cache.storage = ? AND " +
          subtree.sql + "))",
      params);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, StoreError> shareRepository::UpdateLink(std::string_view owner,
                                                            std::string_view source,
                                                            const LinkUpdate& l) {
  // Applies to every link the owner has under this source, so links that share one source change
  // together. The token, file and counters are not touched.
  auto r = Db->Exec(
      "UPDATE external_share SET password_protected = ?, password = ?, message = ?, "
      "expiration = ?, allow_download = ?, allow_upload = ? WHERE owner = ? AND source = ?",
      {l.PasswordProtected, l.Password, l.Message, l.Expiration, l.AllowDownload, l.AllowUpload,
       owner, source});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::vector<std::string>, StoreError> shareRepository::DeleteLink(
    std::string_view owner, std::string_view source) {
  // The distinct file IDs are read before the delete, because the rows are gone afterwards; a file
  // with several links appears once.
  auto rows = Db->Query(
      "SELECT DISTINCT file_id FROM external_share WHERE owner = ? AND source = ?",
      {owner, source});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> items;
  items.reserve(rows->size());
  for (const Row& r : *rows) items.push_back(r.Text(0));
  auto deleted = Db->Exec("DELETE FROM external_share WHERE owner = ? AND source = ?",
                          {owner, source});
  // If the delete fails, the IDs already read are dropped and only the error is returned.
  if (!deleted) return std::unexpected(deleted.error());
  return items;
}

}  // namespace orvalis::sqlstore
