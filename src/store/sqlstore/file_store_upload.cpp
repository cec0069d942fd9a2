// Uploads in progress: the staged parts with their sizes (upload_parts), the space a user
// holds, and the reads of the sweep of unfinished uploads.
#include "store/sqlstore/file_store.h"
#include "store/sqlstore/file_store_detail.h"
#include "utils/clock.h"

namespace orvalis::sqlstore {

using filedetail::Exec;
using filedetail::kFileColumns;
using filedetail::QueryFiles;
using platform::mysql::Params;

namespace {

// Column order here is the position order queryParts reads: text at 0 to 3, size at 4, created at
// 5.
constexpr std::string_view kPartColumns = "upload_id, owner, storage, part, size, created";

// Runs a parts query and maps each row, in result order, to an UploadPart. A failed query passes
// its error through unchanged, and no rows gives an empty vector.
std::expected<std::vector<UploadPart>, StoreError> queryParts(platform::mysql::Pool& db,
                                                              const std::string& sql,
                                                              const Params& params) {
  auto rows = db.Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<UploadPart> parts;
  parts.reserve(rows->size());
  for (const auto& r : *rows) {
    parts.push_back(UploadPart{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int64(4),
                               r.Int64(5)});
  }
  return parts;
}

}  // namespace

// Adds the user's file sizes and staged part sizes in one statement. COALESCE turns either side
// into 0 when the user has no rows there, so 300 bytes of files and no parts gives 300 + 0 = 300.
std::expected<std::int64_t, StoreError> fileRepository::GetUsedSpace(std::string_view userID) {
  // Drive roots have no owner, so every owned row is a file or folder of the user's.
  auto row = Db->QueryOne(
      "SELECT (SELECT COALESCE(SUM(size), 0) FROM file_cache WHERE owner = ?) + "
      "(SELECT COALESCE(SUM(size), 0) FROM upload_parts WHERE owner = ?)",
      {userID, userID});
  if (!row) return std::unexpected(row.error());
  // A NULL total reads as 0.
  return row->IsNull(0) ? 0 : row->Int64(0);
}

std::expected<void, StoreError> fileRepository::AddUploadPart(const UploadPart& part) {
  // The part is stamped with the current time. If it clashes with an existing row on a unique key,
  // REPLACE overwrites that row instead of failing.
  return Exec(*Db,
              "REPLACE INTO upload_parts(upload_id, owner, storage, part, size, created) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              {part.UploadID, part.Owner, part.Storage, part.Part, part.Size, utils::Now()});
}

std::expected<std::vector<UploadPart>, StoreError> fileRepository::GetUploadParts(
    std::string_view uploadID) {
  return queryParts(*Db,
                    "SELECT " + std::string(kPartColumns) +
                        " FROM upload_parts WHERE upload_id = ? ORDER BY part",
                    {uploadID});
}

std::expected<void, StoreError> fileRepository::DeleteUploadParts(std::string_view uploadID) {
  return Exec(*Db, "DELETE FROM upload_parts WHERE upload_id = ?", {uploadID});
}

std::expected<std::vector<File>, StoreError> fileRepository::GetStaleUploads(
    std::int64_t before) {
  // A stale upload is a size-0 file row with a non-empty owner, created before the cutoff, that
  // has no part staged at or after the cutoff. Any part created at or after `before` keeps its
  // upload out of the sweep.
  return QueryFiles(*Db,
                    "SELECT " + std::string(kFileColumns) +
                        " FROM file_cache WHERE size = 0 AND is_folder = 0 AND owner <> '' "
                        "AND created < ? AND id NOT IN "
                        "(SELECT upload_id FROM upload_parts WHERE created >= ?)",
                    {before, before}, false);
}

std::expected<std::vector<UploadPart>, StoreError> fileRepository::GetOrphanUploadParts(
    std::int64_t before) {
  // These are parts older than the cutoff with no size-0 file row behind them: the upload row is
  // gone or has already claimed a size.
  return queryParts(*Db,
                    "SELECT " + std::string(kPartColumns) +
                        " FROM upload_parts WHERE created < ? AND upload_id NOT IN "
                        "(SELECT id FROM file_cache WHERE size = 0)",
                    {before});
}

}  // namespace orvalis::sqlstore
