// Reads of the file tree: single lookups, the listings that merge the user's own rows with the
// rows shared with the user, subtrees, drives and size sums.
#include "store/sqlstore/file_store.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <boost/json.hpp>

#include "platform/json/json_writer.h"
#include "shared/ovlog/ovlog.h"
#include "store/sqlstore/file_store_detail.h"
#include "utils/fault_points.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {

// Puts a backslash before each backslash, percent and underscore, MySQL's default LIKE escape, so
// the text matches only itself: "a_b%" becomes "a\_b\%".
std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace filedetail {

using platform::mysql::Params;
using platform::mysql::Row;

// Matches the location itself or anything below it: for "/u/docs" the patterns are "/u/docs" and
// "/u/docs/%", which take "/u/docs/x" but not "/u/docs2".
Condition SubtreeOf(std::string_view location) {
  const std::string exact = EscapeLike(location);
  return {"(file_cache.path LIKE ? OR file_cache.path LIKE ?)", {exact, exact + "/%"}};
}

// A share counts when it has no expiration or one strictly later than the current date, compared
// as text; a share expiring today no longer counts here.
Condition CurrentShare() {
  return {"(file_share.expiration = '' OR file_share.expiration > ?)", {utils::GetCurrentDate()}};
}

namespace {

// The fourteen columns of kFileColumns, their texts read by `text`.
template <class TextOf>
File scanFile(const Row& r, TextOf text) {
  // The text reader is a parameter so the same scan serves both copying texts out of a row and
  // moving them out.
  File f;
  f.ID = text(0);
  f.Owner = text(1);
  f.Parent = text(2);
  f.Storage = text(3);
  f.Path = text(4);
  f.Name = text(5);
  f.DisplayName = text(6);
  f.Size = r.Int64(7);
  f.Type = text(8);
  f.IsFolder = r.Bool(9);
  f.Shared = r.Bool(10);
  f.Created = r.Int64(11);
  f.Modified = r.Int64(12);
  f.Trash = r.Bool(13);
  return f;
}

// Reads the four share columns that follow the fourteen file columns, in the order expiration,
// re-share, edit and edit metadata.
template <class TextOf>
File scanSharedFile(const Row& r, TextOf text) {
  File f = scanFile(r, text);
  f.Expiration = text(14);
  f.AllowReShare = r.Bool(15);
  f.AllowEdit = r.Bool(16);
  f.AllowEditMeta = r.Bool(17);
  return f;
}

}  // namespace

// Copies each text, so the row stays readable after the scan.
File ScanFile(const Row& r) {
  return scanFile(r, [&r](std::size_t i) { return r.Text(i); });
}

// withShare must be true exactly when the statement selects the share columns after the file
// columns, because it decides whether columns 14 to 17 are read.
std::expected<std::vector<File>, StoreError> QueryFiles(platform::mysql::Pool& db,
                                                        const std::string& sql,
                                                        const Params& params, bool withShare) {
  std::vector<File> out;
  // Each row becomes its record as it is read: its strings move into the record, and the
  // result is never held as rows beside the records.
  auto read = db.QueryEach(sql, params, [&](Row& r) {
    const auto take = [&r](std::size_t i) { return r.TakeText(i); };
    out.push_back(withShare ? scanSharedFile(r, take) : scanFile(r, take));
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

PieceFeed::PieceFeed(platform::mysql::Pool& db, std::string_view userID, const FilePiece& each)
    : db_(db), userID_(userID), each_(each) {
  // A piece never grows past kListingPiece records, since it is handed on as soon as it reaches
  // that size.
  piece_.reserve(kListingPiece);
}

// Query may run several times on one feed: the piece carries over from one statement to the next,
// so the last own rows and the first shared rows can travel in one piece. A read error is returned
// before a hand-on error.
std::expected<void, StoreError> PieceFeed::Query(const std::string& sql, const Params& params,
                                                 bool withShare) {
  std::optional<StoreError> failed;
  auto read = db_.QueryEach(sql, params, [&](Row& r) {
    // Once stopped or failed the rest of the result is drained unread.
    if (stopped_ || failed) return;
    const auto take = [&r](std::size_t i) { return r.TakeText(i); };
    piece_.push_back(withShare ? scanSharedFile(r, take) : scanFile(r, take));
    // Only a full piece is handed on here; the remainder waits for the next Query or for Finish.
    if (piece_.size() < kListingPiece) return;
    if (auto handed = handOn(); !handed) failed = handed.error();
  });
  if (!read) return std::unexpected(read.error());
  if (failed) return std::unexpected(*failed);
  return {};
}

// Must follow the last Query, or the rows of the last, partial piece are never delivered; once the
// consumer has stopped, the piece is empty and nothing more is sent.
std::expected<void, StoreError> PieceFeed::Finish() {
  if (piece_.empty()) return {};
  return handOn();
}

// Kept out of line: inlined into handOn, GCC 12 at -O3 takes the result's destructor for a free
// of an object that was never allocated (a false -Wfree-nonheap-object).
[[gnu::noinline]] std::optional<StoreError> PieceFeed::readFavourites() {
  // Runs at most once per feed; the set then serves every later piece.
  auto ids = FavouriteIds(db_, userID_);
  if (!ids) return std::move(ids.error());
  favourites_ = std::move(*ids);
  return std::nullopt;
}

// Runs while the listing's result is still open on its connection: the reads here take a
// second one from the pool.
std::expected<void, StoreError> PieceFeed::handOn() {
  // When the test fault point is hit, the piece fails with Invalid before anything is read or
  // handed on.
  if (faults::Hit("listing.piece")) return std::unexpected(StoreError::Invalid("test fault"));
  // Favourites are read at the first piece, so an empty listing reads none; a failure here ends
  // the listing with that error.
  if (!favourites_) {
    if (auto failed = readFavourites()) return std::unexpected(std::move(*failed));
  }
  // Metadata failures are only logged, so a piece still goes out without its entries.
  AddMetadata(db_, piece_);
  for (File& f : piece_) f.Favourite = favourites_->contains(f.ID);
  // A false answer from the consumer stops the feed; the piece is cleared either way so its
  // records are never sent twice.
  if (!each_(piece_)) stopped_ = true;
  piece_.clear();
  return {};
}

// Keeps only the outcome of the statement and drops what the driver returns on success.
std::expected<void, StoreError> Exec(platform::mysql::Pool& db, const std::string& sql,
                                     const platform::mysql::Params& params) {
  auto r = db.Exec(sql, params);
  if (!r) return std::unexpected(r.error());
  return {};
}

// IDs in listing order, repeats kept.
std::vector<std::string> IdsOf(const std::vector<File>& files) {
  std::vector<std::string> ids;
  ids.reserve(files.size());
  for (const File& f : files) ids.push_back(f.ID);
  return ids;
}

namespace {

// Stored JSON text as a value: "" stays the empty text; text that does not decode is logged
// and gives null.
boost::json::value decodeStored(const std::string& text) {
  if (text.empty()) return boost::json::string();
  auto v = platform::json::ParseAll(text);
  if (!v) {
    ovlog::Error("%s", v.error());
    return nullptr;
  }
  return std::move(*v);
}

// Column order follows the SELECT in readEntries; value and fields are decoded as stored JSON, so
// a bad document becomes null rather than failing the read.
FileMetadataEntry scanEntry(const Row& r) {
  FileMetadataEntry e;
  e.ID = r.Text(0);
  e.FileID = r.Text(1);
  e.MetadataID = r.Text(2);
  e.Value = decodeStored(r.Text(3));
  e.Created = r.Int64(4);
  e.Updated = r.Int64(5);
  e.Fields = decodeStored(r.Text(6));
  e.Title = r.Text(7);
  e.Type = r.Text(8);
  return e;
}

// The IDs of the files, each once, in the order first listed. Views into the records: a
// listing's thousand IDs are not copied to find its repeats.
std::vector<std::string_view> distinctIds(const std::vector<File>& files) {
  // Sorting positions rather than IDs marks every later copy of an ID: for IDs [b, a, b] the
  // sorted positions are [1, 0, 2], position 2 is marked, and the result is [b, a]. The views are
  // valid only while the records are left unchanged.
  std::vector<std::size_t> byId(files.size());
  std::iota(byId.begin(), byId.end(), std::size_t{0});
  // Stable: of equal IDs the first listed comes first and is the one kept.
  std::stable_sort(byId.begin(), byId.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].ID < files[b].ID; });
  std::vector<bool> repeat(files.size());
  for (std::size_t k = 1; k < byId.size(); ++k) {
    if (files[byId[k]].ID == files[byId[k - 1]].ID) repeat[byId[k]] = true;
  }
  std::vector<std::string_view> ids;
  ids.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!repeat[i]) ids.push_back(files[i].ID);
  }
  return ids;
}

// The entries of the listed items, in query order; a failed read is only logged.
// The length an ID list of n is read with: up to a listing piece, the next power of two. The
// list is padded with its first ID, which IN takes once, so the read is one of eight
// statements kept prepared on each connection, and a listing's pieces run their read in one
// round trip instead of preparing it anew each time. Longer lists go as they are.
std::size_t paddedLength(std::size_t n) {
  // For example, five IDs are read as eight, the last three slots holding the first ID again; one
  // ID stays one.
  return n <= kListingPiece ? std::bit_ceil(n) : n;
}

std::vector<FileMetadataEntry> readEntries(platform::mysql::Pool& db,
                                           const std::vector<std::string_view>& ids) {
  std::vector<FileMetadataEntry> entries;
  // Each chunk's entries are appended in turn; after a failure the entries of earlier chunks stay,
  // so a listing can show part of its metadata.
  auto read = ForEachChunk(ids, [&](std::span<const std::string_view> chunk)
                                    -> std::expected<void, StoreError> {
    Params params(chunk.begin(), chunk.end());
    if (!params.empty()) {
      const platform::mysql::Value first = params.front();  // copied: resize may reallocate
      // Padding with an ID already present changes no result, since IN matches it only once.
      params.resize(paddedLength(params.size()), first);
    }
    return db.QueryEach(
        "SELECT file_metadata_entries.id, file_metadata_entries.file_id, "
        "file_metadata_entries.metadata_id, file_metadata_entries.value, "
        "file_metadata_entries.created, file_metadata_entries.updated, file_metadata.fields, "
        "file_metadata.title, file_metadata.type FROM file_metadata_entries "
        "JOIN file_metadata ON file_metadata_entries.metadata_id = file_metadata.id "
        "WHERE file_metadata_entries.file_id IN (" +
            platform::mysql::Placeholders(params.size()) + ")",
        params, [&](const Row& r) { entries.push_back(scanEntry(r)); });
  });
  if (!read) ovlog::Error("%s", read.error().detail);
  return entries;
}

}  // namespace

// Only favourites of the files app count; the set is empty when the user has none.
std::expected<std::unordered_set<std::string>, StoreError> FavouriteIds(platform::mysql::Pool& db,
                                                                         std::string_view userID) {
  auto rows =
      db.Query("SELECT item_id FROM favourites WHERE user_id = ? AND app = ?", {userID, "files"});
  if (!rows) return std::unexpected(rows.error());
  std::unordered_set<std::string> ids;
  for (const Row& r : *rows) ids.insert(r.Text(0));
  return ids;
}

namespace {

// Each ID maps to every record carrying it, because a listing can hold one item several times, as
// an own row and as shared rows; each copy gets the entries. Entries for IDs not in the listing
// are ignored.
void attachEntries(std::vector<File>& files, const std::vector<FileMetadataEntry>& entries) {
  if (entries.empty()) return;
  std::unordered_map<std::string_view, std::vector<File*>> byId;
  for (File& f : files) byId[f.ID].push_back(&f);
  for (const FileMetadataEntry& e : entries) {
    auto it = byId.find(e.FileID);
    if (it == byId.end()) continue;
    for (File* f : it->second) f->Metadata.push_back(e);
  }
}

}  // namespace

// Metadata only, no favourite marks; a failed read is logged and leaves the records without
// entries.
void AddMetadata(platform::mysql::Pool& db, std::vector<File>& files) {
  if (files.empty()) return;
  attachEntries(files, readEntries(db, distinctIds(files)));
}

// Marks::All marks every record without a read; None reads nothing; Read returns a failed
// favourites read; any other mark only logs that failure and leaves Favourite as scanned. Metadata
// is read first and attached last, and a returned failure discards it.
std::expected<void, StoreError> Enrich(platform::mysql::Pool& db, std::vector<File>& files,
                                       std::string_view userID, Marks marks) {
  if (files.empty()) return {};
  std::vector<FileMetadataEntry> entries = readEntries(db, distinctIds(files));

  if (marks == Marks::All) {
    for (File& f : files) f.Favourite = true;
  } else if (marks != Marks::None) {
    auto favourites = FavouriteIds(db, userID);
    if (!favourites && marks == Marks::Read) return std::unexpected(favourites.error());
    if (!favourites) {
      ovlog::Error("%s", favourites.error().detail);
    } else {
      for (File& f : files) f.Favourite = favourites->contains(f.ID);
    }
  }
  attachEntries(files, entries);
  return {};
}

}  // namespace filedetail

using filedetail::Condition;
using filedetail::CurrentShare;
using filedetail::Enrich;
using filedetail::kFileColumns;
using filedetail::kShareColumns;
using filedetail::Marks;
using filedetail::QueryFiles;
using filedetail::SubtreeOf;
using platform::mysql::Params;

namespace {

// Selects the fourteen file columns in the order scanFile reads them.
const std::string kSelectFiles = "SELECT " + std::string(kFileColumns) + " FROM file_cache";
// DISTINCT removes only identical rows: an item shared with the user twice with different rights
// still appears twice.
const std::string kSelectShared = "SELECT DISTINCT " + std::string(kFileColumns) + ", " +
                                  std::string(kShareColumns) +
                                  " FROM file_cache JOIN file_share ON file_cache.id = "
                                  "file_share.file_id";

// Own rows, then the shared rows appended.
std::expected<std::vector<File>, StoreError> ownThenShared(platform::mysql::Pool& db,
                                                           const std::string& ownSql,
                                                           const Params& ownParams,
                                                           const std::string& sharedSql,
                                                           const Params& sharedParams) {
  // No rows are merged: an item that is both the user's own and shared with the user appears once
  // from each query. The shared query runs only after the own query succeeded.
  auto files = QueryFiles(db, ownSql, ownParams, false);
  if (!files) return files;
  auto shared = QueryFiles(db, sharedSql, sharedParams, true);
  if (!shared) return shared;
  files->insert(files->end(), std::make_move_iterator(shared->begin()),
                std::make_move_iterator(shared->end()));
  return files;
}

// The placeholders of a statement are bound in order, so the parts are joined in the order their
// SQL fragments appear.
Params join(Params a, const Params& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// When several rows match, the last one read is kept; no match gives an empty optional, not an
// error.
std::expected<std::optional<File>, StoreError> lastOf(
    std::expected<std::vector<File>, StoreError> files) {
  if (!files) return std::unexpected(files.error());
  if (files->empty()) return std::optional<File>();
  return std::optional<File>(std::move(files->back()));
}

// SUM over no rows is NULL in SQL, which is returned as 0.
std::expected<std::int64_t, StoreError> sumOf(platform::mysql::Pool& db, const std::string& sql,
                                              const Params& params) {
  auto row = db.QueryOne(sql, params);
  if (!row) return std::unexpected(row.error());
  return row->IsNull(0) ? 0 : row->Int64(0);
}

}  // namespace

std::expected<std::optional<File>, StoreError> fileRepository::Find(std::string_view id) {
  // No owner, trash or drive filter: any row with the ID is found.
  return lastOf(QueryFiles(*Db, kSelectFiles + " WHERE id = ?", {id}, false));
}

std::expected<std::optional<File>, StoreError> fileRepository::FindByID(std::string_view id,
                                                                        std::string_view storage) {
  return lastOf(
      QueryFiles(*Db, kSelectFiles + " WHERE id = ? AND storage = ?", {id, storage}, false));
}

// Own rows exclude drive roots and trashed items; shared rows come from any storage. A failed
// favourites read fails the whole listing.
std::expected<std::vector<File>, StoreError> fileRepository::FindAll(std::string_view userID) {
  const Condition current = CurrentShare();
  auto files = ownThenShared(
      *Db, kSelectFiles + " WHERE owner = ? AND type <> ? AND trash = 0", {userID, kDriveType},
      kSelectShared + " WHERE file_share.share_with = ? AND file_cache.trash = 0 AND " +
          current.sql,
      join({userID}, current.params));
  if (!files) return files;
  if (auto e = Enrich(*Db, *files, userID, Marks::Read); !e) return std::unexpected(e.error());
  return files;
}

namespace {

// The user's own children of a folder, read through the folder's index: with most of a user's
// items in a few large folders the statistics make the owner's index look cheaper, and the
// listing of one folder would then read every item the user has.
Condition ownChildren(const File& parent, std::string_view userID) {
  // Here the Condition holds a whole statement, not a WHERE fragment.
  return {"SELECT " + std::string(kFileColumns) +
              " FROM file_cache FORCE INDEX (file_cache_parent) WHERE parent = ? AND owner = ? "
              "AND type <> ? AND trash = 0",
          {parent.ID, userID, kDriveType}};
}

// The children shared with the user; none below a drive root, which lists only the user's own
// items: everything else on it is reached through the shared view.
std::optional<Condition> sharedChildren(const File& parent, std::string_view userID) {
  // Project shares are left out of folder listings.
  if (parent.Type == kDriveType) return std::nullopt;
  const Condition current = CurrentShare();
  return Condition{kSelectShared +
                       " WHERE file_share.share_with = ? AND file_share.share_type <> ? "
                       "AND file_cache.parent = ? AND file_cache.trash = 0 AND " +
                       current.sql,
                   join({userID, SHARE_TYPE_PROJECT, parent.ID}, current.params)};
}

}  // namespace

// Own children first, then shared ones, all enriched together; a failure in any read, favourites
// included, returns the error and no listing.
std::expected<std::vector<File>, StoreError> fileRepository::FindByParentID(
    const File& parent, std::string_view userID) {
  const Condition own = ownChildren(parent, userID);
  auto files = QueryFiles(*Db, own.sql, own.params, false);
  if (!files) return files;
  if (const auto shared = sharedChildren(parent, userID)) {
    auto rows = QueryFiles(*Db, shared->sql, shared->params, true);
    if (!rows) return rows;
    files->insert(files->end(), std::make_move_iterator(rows->begin()),
                  std::make_move_iterator(rows->end()));
  }
  if (auto e = Enrich(*Db, *files, userID, Marks::Read); !e) return std::unexpected(e.error());
  return files;
}

// Gives the rows FindByParentID gives, in pieces, with metadata and favourites added per piece.
// Pieces handed on before a failure stay delivered. After the consumer stops, the shared statement
// still runs but its rows are drained unread.
std::expected<void, StoreError> fileRepository::EachByParentID(const File& parent,
                                                               std::string_view userID,
                                                               const FilePiece& each) {
  filedetail::PieceFeed feed(*Db, userID, each);
  const Condition own = ownChildren(parent, userID);
  if (auto read = feed.Query(own.sql, own.params, false); !read) return read;
  if (const auto shared = sharedChildren(parent, userID)) {
    if (auto read = feed.Query(shared->sql, shared->params, true); !read) return read;
  }
  return feed.Finish();
}

std::expected<std::vector<File>, StoreError> fileRepository::FindByPath(std::string_view path,
                                                                        std::string_view storage) {
  // Any owner's live items whose path column equals the text exactly, drive roots excluded.
  return QueryFiles(*Db,
                    kSelectFiles + " WHERE path = ? AND storage = ? AND type <> ? AND trash = 0",
                    {path, storage, kDriveType}, false);
}

// Within each chunk own and shared rows are read separately, and every own row precedes every
// shared row in the result. The shared query has no DISTINCT, so each matching share gives its own
// row; IDs neither owned nor shared are left out silently. No metadata or favourites are added.
std::expected<std::vector<File>, StoreError> fileRepository::FindFiles(
    const User& user, const std::vector<std::string>& ids) {
  std::vector<File> own, shared;
  const Condition current = CurrentShare();
  auto read = filedetail::ForEachChunk(ids, [&](std::span<const std::string> chunk)
                                                -> std::expected<void, StoreError> {
    const std::string in = platform::mysql::Placeholders(chunk.size());
    Params ownParams(chunk.begin(), chunk.end());
    ownParams.insert(ownParams.end(), {user.ID, kDriveType});
    auto o = QueryFiles(*Db,
                        kSelectFiles + " WHERE id IN (" + in +
                            ") AND owner = ? AND type <> ? AND trash = 0",
                        ownParams, false);
    if (!o) return std::unexpected(o.error());
    Params sharedParams(chunk.begin(), chunk.end());
    sharedParams.emplace_back(user.ID);
    sharedParams.insert(sharedParams.end(), current.params.begin(), current.params.end());
    auto s = QueryFiles(*Db,
                        "SELECT " + std::string(kFileColumns) + ", " + std::string(kShareColumns) +
                            " FROM file_cache JOIN file_share ON file_cache.id = "
                            "file_share.file_id WHERE file_cache.id IN (" +
                            in + ") AND file_share.share_with = ? AND file_cache.trash = 0 AND " +
                            current.sql,
                        sharedParams, true);
    if (!s) return std::unexpected(s.error());
    own.insert(own.end(), std::make_move_iterator(o->begin()), std::make_move_iterator(o->end()));
    shared.insert(shared.end(), std::make_move_iterator(s->begin()),
                  std::make_move_iterator(s->end()));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  own.insert(own.end(), std::make_move_iterator(shared.begin()),
             std::make_move_iterator(shared.end()));
  return own;
}

std::expected<std::vector<File>, StoreError> fileRepository::FindSubFiles(
    std::string_view path, std::string_view storage) {
  // Any owner, trashed items and drive roots included.
  const Condition sub = SubtreeOf(path);
  return QueryFiles(*Db, kSelectFiles + " WHERE storage = ? AND " + sub.sql,
                    join({storage}, sub.params), false);
}

std::expected<std::vector<File>, StoreError> fileRepository::FindFoldersAt(
    std::string_view storage, const std::vector<std::string>& locations) {
  std::vector<File> out;
  // One (path, name) pair a location, each an equality on the node's path index.
  auto read = filedetail::ForEachChunk(locations, [&](std::span<const std::string> chunk)
                                                      -> std::expected<void, StoreError> {
    std::string sql = kSelectFiles + " WHERE storage = ? AND is_folder = 1 AND (";
    Params params{storage};
    bool first = true;
    for (const std::string& location : chunk) {
      // The text before the last slash is the path and the rest the name: "/u/docs/reports" gives
      // path "/u/docs" and name "reports"; a location with no slash is skipped.
      const std::size_t slash = location.rfind('/');
      if (slash == std::string::npos) continue;
      sql += first ? "(path = ? AND name = ?)" : " OR (path = ? AND name = ?)";
      first = false;
      params.emplace_back(location.substr(0, slash));
      params.emplace_back(location.substr(slash + 1));
    }
    // A chunk whose locations all lack a slash runs no query.
    if (first) return {};
    sql += ')';
    auto rows = QueryFiles(*Db, sql, params, false);
    if (!rows) return std::unexpected(rows.error());
    out.insert(out.end(), std::make_move_iterator(rows->begin()),
               std::make_move_iterator(rows->end()));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<std::vector<File>, StoreError> fileRepository::FindSubFilesForUser(
    const User& user, std::string_view path, std::string_view storage) {
  const Condition sub = SubtreeOf(path);
  const Condition current = CurrentShare();
  // Both queries are limited to the storage and the subtree; no metadata or favourites are added.
  return ownThenShared(
      *Db,
      kSelectFiles + " WHERE storage = ? AND " + sub.sql +
          " AND owner = ? AND type <> ? AND trash = 0",
      join(join({storage}, sub.params), {user.ID, kDriveType}),
      kSelectShared + " WHERE file_share.share_with = ? AND file_cache.trash = 0 AND "
                      "file_cache.storage = ? AND " +
          sub.sql + " AND " + current.sql,
      join(join({user.ID, storage}, sub.params), current.params));
}

std::expected<std::vector<File>, StoreError> fileRepository::GetDeleted(std::string_view userID) {
  // The trash listing comes from the file_trash join, not from the trash flag.
  auto files = QueryFiles(*Db,
                          kSelectFiles +
                              " JOIN file_trash ON file_cache.id = file_trash.file_id "
                              "WHERE file_cache.owner = ? AND file_cache.type <> ?",
                          {userID, kDriveType}, false);
  if (!files) return files;
  // A failed favourites read is only logged here, so the trash still lists.
  if (auto e = Enrich(*Db, *files, userID, Marks::ReadOrSkip); !e) {
    return std::unexpected(e.error());
  }
  return files;
}

std::expected<std::vector<File>, StoreError> fileRepository::GetDrive(std::string_view) {
  // Only the roots the storage commands made (no owner) are drives: a record a client named
  // "cloud#drive" must never be listed to everyone.
  return QueryFiles(*Db, kSelectFiles + " WHERE type = ? AND owner = ''", {kDriveType}, false);
}

std::expected<std::int64_t, StoreError> fileRepository::GetDriveSize(std::string_view driveID) {
  // Sums only the rows whose parent is the drive, trashed ones included; 0 when it has none.
  return sumOf(*Db, "SELECT SUM(size) FROM file_cache WHERE parent = ?", {driveID});
}

std::expected<std::int64_t, StoreError> fileRepository::GetOwnedSize(std::string_view userID) {
  // Every row the user owns counts, trashed ones and folders included.
  return sumOf(*Db, "SELECT SUM(size) FROM file_cache WHERE owner = ?", {userID});
}

std::expected<std::string, StoreError> fileRepository::GetFavouriteFile(std::string_view userID,
                                                                        std::string_view fileID) {
  auto rows = Db->Query("SELECT id FROM favourites WHERE user_id = ? AND item_id = ? AND app = ?",
                        {userID, fileID, "files"});
  if (!rows) return std::unexpected(rows.error());
  // The ID of the favourite row, the last read when several match, or an empty text when there is
  // none.
  return rows->empty() ? std::string() : (*rows)[rows->size() - 1].Text(0);
}

std::expected<std::vector<File>, StoreError> fileRepository::GetFavourites(
    std::string_view userID) {
  const Condition current = CurrentShare();
  auto files = ownThenShared(
      *Db,
      kSelectFiles +
          " JOIN favourites ON file_cache.id = favourites.item_id WHERE file_cache.owner = ? "
          "AND favourites.user_id = file_cache.owner AND file_cache.type <> ? AND "
          "favourites.app = ? AND file_cache.trash = 0",
      {userID, kDriveType, "files"},
      kSelectShared +
          " JOIN favourites ON file_share.file_id = favourites.item_id AND "
          "file_share.share_with = favourites.user_id WHERE file_share.share_with = ? AND "
          "file_cache.trash = 0 AND " +
          current.sql,
      join({userID}, current.params));
  if (!files) return files;
  if (auto e = Enrich(*Db, *files, userID, Marks::All); !e) return std::unexpected(e.error());
  return files;
}

// Only expiration and the three rights are filled in each record; one record per matching share
// row.
std::expected<std::vector<File>, StoreError> fileRepository::GetFilePermissions(
    std::string_view id, std::string_view userID) {
  // A share is honoured through its last day, so only rows expired before today drop out.
  auto rows = Db->Query(
      "SELECT " + std::string(kShareColumns) +
          " FROM file_cache JOIN file_share ON file_cache.id = file_share.file_id "
          "WHERE file_cache.id = ? AND file_share.share_with = ? AND "
          "(file_share.expiration = '' OR file_share.expiration >= ?)",
      {id, userID, utils::GetCurrentDate()});
  if (!rows) return std::unexpected(rows.error());
  std::vector<File> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    File f;
    f.Expiration = r.Text(0);
    f.AllowReShare = r.Bool(1);
    f.AllowEdit = r.Bool(2);
    f.AllowEditMeta = r.Bool(3);
    out.push_back(std::move(f));
  }
  return out;
}

// The five largest live files, folders and drive roots excluded, created strictly between start
// and end; "all" takes every owner.
std::expected<std::vector<File>, StoreError> fileRepository::GetLargestFiles(std::string_view id,
                                                                             std::int64_t start,
                                                                             std::int64_t end) {
  std::string sql = kSelectFiles + " WHERE trash = 0 AND is_folder = 0 AND type <> ? AND "
                                   "created > ? AND created < ?";
  Params params{kDriveType, start, end};
  if (id != "all") {
    sql += " AND owner = ?";
    params.emplace_back(id);
  }
  return QueryFiles(*Db, sql + " ORDER BY size DESC LIMIT 5", params, false);
}

std::expected<std::vector<File>, StoreError> fileRepository::GetRecents(std::string_view userID) {
  constexpr std::size_t kRecents = 50;
  const Condition current = CurrentShare();
  auto files = ownThenShared(
      *Db,
      "SELECT DISTINCT " + std::string(kFileColumns) +
          " FROM file_cache WHERE owner = ? AND type <> ? ORDER BY modified DESC LIMIT 50",
      {userID, kDriveType},
      kSelectShared + " WHERE file_share.share_with = ? AND file_share.share_type <> ? AND " +
          current.sql + " ORDER BY file_cache.modified DESC LIMIT 50",
      join({userID, SHARE_TYPE_PROJECT}, current.params));
  if (!files) return files;
  // Each query gives its own 50 newest; the stable sort keeps own rows before shared ones of the
  // same time, so 50 own and 30 shared rows become the 50 newest of the 80.
  std::stable_sort(files->begin(), files->end(),
                   [](const File& a, const File& b) { return a.Modified > b.Modified; });
  if (files->size() > kRecents) files->resize(kRecents);
  if (auto e = Enrich(*Db, *files, userID, Marks::Read); !e) return std::unexpected(e.error());
  return files;
}

// The first drive root of the storage; NotFound when the storage has none.
std::expected<File, StoreError> fileRepository::GetStorageRoot(std::string_view storage) {
  auto files = QueryFiles(*Db, kSelectFiles + " WHERE type = ? AND storage = ? LIMIT 1",
                          {kDriveType, storage}, false);
  if (!files) return std::unexpected(files.error());
  if (files->empty()) return std::unexpected(StoreError::NotFound("sql: no rows in result set"));
  return std::move(files->front());
}

std::expected<std::int64_t, StoreError> fileRepository::GetTotalStorage() {
  // The size of every row in the table, trashed ones included; 0 when the table is empty.
  return sumOf(*Db, "SELECT SUM(size) FROM file_cache", {});
}

}  // namespace orvalis::sqlstore
