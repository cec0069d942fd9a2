// What the file repository's source files share: the column lists, row readers, the subtree and
// current-share conditions, chunked ID lists and the listing steps that add metadata and
// favourite marks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain/errors.h"
#include "domain/file.h"
#include "platform/mysql/pool.h"
#include "store/file_store.h"

namespace orvalis::sqlstore::filedetail {

// The fourteen file_cache columns in table order, qualified so they survive joins.
inline constexpr std::string_view kFileColumns =
    "file_cache.id, file_cache.owner, file_cache.parent, file_cache.storage, file_cache.path, "
    "file_cache.name, file_cache.displayname, file_cache.size, file_cache.type, "
    "file_cache.is_folder, file_cache.shared, file_cache.created, file_cache.modified, "
    "file_cache.trash";

// The share columns that follow kFileColumns in a share row.
inline constexpr std::string_view kShareColumns =
    "file_share.expiration, file_share.allow_reshare, file_share.allow_edit, "
    "file_share.allow_edit_meta";

// Well below MySQL's 65 535 placeholders per statement, and small enough for the parser.
inline constexpr std::size_t kIdChunk = 1000;

// A piece of a WHERE clause with its bound values.
struct Condition {
  std::string sql;
  platform::mysql::Params params;
};

// Rows of the subtree of a location, compared as literal text: path equal to the location or
// starting with it and "/". LIKE (not "=") so that trailing blanks count as the schema's
// padding collation would not.
Condition SubtreeOf(std::string_view location);

// A share row that is current: no expiry, or one later than today.
Condition CurrentShare();

File ScanFile(const platform::mysql::Row& r);

std::expected<std::vector<File>, StoreError> QueryFiles(platform::mysql::Pool& db,
                                                        const std::string& sql,
                                                        const platform::mysql::Params& params,
                                                        bool withShare);

// A statement whose only result is success or the database's error.
std::expected<void, StoreError> Exec(platform::mysql::Pool& db, const std::string& sql,
                                     const platform::mysql::Params& params);

// The IDs of the files, in order.
std::vector<std::string> IdsOf(const std::vector<File>& files);

// Runs `run` on consecutive slices of at most kIdChunk IDs (texts or views); stops at the first
// failure.
template <class Id, class Run>
std::expected<void, StoreError> ForEachChunk(const std::vector<Id>& ids, Run&& run) {
  const std::span<const Id> all(ids);
  for (std::size_t at = 0; at < all.size(); at += kIdChunk) {
    std::expected<void, StoreError> done =
        run(all.subspan(at, std::min(kIdChunk, all.size() - at)));
    if (!done) return done;
  }
  return {};
}

enum class Marks {
  None,         // no favourites read
  Read,         // the user's favourites mark the listed items; a failed read fails the listing
  ReadOrSkip,   // the same, but a failed read is logged and the listing goes on unmarked
  All,          // every listed item is a favourite; nothing read
};

// The metadata entries of the files (a failed read is logged and the files go without them).
void AddMetadata(platform::mysql::Pool& db, std::vector<File>& files);

// The IDs of the items the user marked as favourites.
std::expected<std::unordered_set<std::string>, StoreError> FavouriteIds(platform::mysql::Pool& db,
                                                                         std::string_view userID);

// The records of a listing per piece: small enough that a piece and its text stay well below a
// megabyte, large enough that its metadata read is one statement among many rows.
inline constexpr std::size_t kListingPiece = 128;

// Turns the rows of one or more queries into pieces of kListingPiece records, each with its
// metadata and the user's favourite marks (Marks::Read), handed on in order as it fills.
class PieceFeed {
 public:
  PieceFeed(platform::mysql::Pool& db, std::string_view userID, const FilePiece& each);
  // Feeds the rows of one query (share columns after the file columns when `withShare`).
  std::expected<void, StoreError> Query(const std::string& sql,
                                        const platform::mysql::Params& params, bool withShare);
  // Hands on the last, partly filled piece.
  std::expected<void, StoreError> Finish();

 private:
  std::expected<void, StoreError> handOn();
  std::optional<StoreError> readFavourites();

  platform::mysql::Pool& db_;
  std::string_view userID_;
  const FilePiece& each_;
  std::vector<File> piece_;
  std::optional<std::unordered_set<std::string>> favourites_;  // read with the first piece
  bool stopped_ = false;  // `each` asked for no more
};

// Steps after the rows are read: metadata entries (a failed read is logged and the listing goes
// on without them) and favourite marks.
std::expected<void, StoreError> Enrich(platform::mysql::Pool& db, std::vector<File>& files,
                                       std::string_view userID, Marks marks);

}  // namespace orvalis::sqlstore::filedetail
