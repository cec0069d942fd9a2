// The file repository on a migrated MariaDB: literal subtrees, the merged listings with current
// share rows, recents, trash and restore, renames and moves, drives and size sums.
#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "store/sqlstore/file_store.h"
#include "store/sqlstore/storage_store.h"
#include "support/dates.h"
#include "support/services.h"
#include "utils/utils.h"

using namespace orvalis;
using orvalis::testing::LocalDateInDays;
using orvalis::testing::TestDatabase;

namespace {

// Gathers only the IDs into a set, so tests compare listings without depending on their row order.
std::set<std::string> idsOf(const std::vector<File>& files) {
  std::set<std::string> ids;
  for (const File& f : files) ids.insert(f.ID);
  return ids;
}

// Values for one file_share row. A test overrides only the fields it needs through designated
// initializers, and the rest keep these defaults: a user share with no reshare, edit or
// metadata-edit right.
struct ShareRow {
  std::string expiration;
  int type = SHARE_TYPE_USER;
  bool reshare = false, edit = false, editMeta = false;
  std::string parent = "p";
};

class FilesStoreTest : public ::testing::Test {
 protected:
  // Migrates a fresh schema before each test. ASSERT stops the test here, so the repository is
  // never built over tables that failed to migrate.
  void SetUp() override {
    auto migrated = db_.Migrate();
    ASSERT_TRUE(migrated) << migrated.error();
    files_ = std::make_shared<sqlstore::fileRepository>(db_.Pool());
  }

  // Stores a file record with a new ID, size 1 and type text/plain, on node "n1" unless told
  // otherwise. A failed insert is reported with EXPECT rather than ASSERT, because gtest's ASSERT
  // macros only work in functions returning void. The caller still gets the record it asked for.
  File file(const std::string& owner, const std::string& parent, const std::string& path,
            const std::string& name, const std::string& storage = "n1") {
    File f;
    f.ID = utils::NewID();
    f.Owner = owner;
    f.Parent = parent;
    f.Storage = storage;
    f.Path = path;
    f.Name = name;
    f.DisplayName = name;
    f.Size = 1;
    f.Type = "text/plain";
    auto added = files_->AddFile(f);
    EXPECT_TRUE(added) << added.error().detail;
    return f;
  }

  File folder(const std::string& owner, const std::string& parent, const std::string& path,
              const std::string& name, const std::string& storage = "n1") {
    // AddFolder makes the ID itself. The rest of the returned record is rebuilt from the
    // arguments, not read back from the table.
    auto id = files_->AddFolder(owner, parent, storage, path, 0, name, name, false);
    EXPECT_TRUE(id) << id.error().detail;
    File f;
    f.ID = *id;
    f.Owner = owner;
    f.Parent = parent;
    f.Storage = storage;
    f.Path = path;
    f.Name = name;
    f.DisplayName = name;
    f.Type = std::string(kFolderType);
    f.IsFolder = true;
    return f;
  }

  File drive(const std::string& storage, const std::string& directory) {
    // NewDriveRoot builds the root record of a drive for the given node and directory, with a new
    // ID.
    File f = NewDriveRoot(utils::NewID(), storage, directory, "drive");
    EXPECT_TRUE(files_->AddFile(f));
    return f;
  }

  void share(const File& f, const std::string& with, const ShareRow& s = {}) {
    // The values are positional, so their order must follow the file_share columns: row ID, file
    // ID, parent, the sharing user, share type, recipient, expiration, the three right flags, and
    // two trailing zeros.
    auto r = db_.Pool()->Exec(
        "INSERT INTO file_share VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {utils::NewID(), f.ID, s.parent, "someone", s.type, with, s.expiration, s.reshare, s.edit,
         s.editMeta, 0, 0});
    ASSERT_TRUE(r) << r.error().detail;
  }

  void exec(const std::string& sql, const platform::mysql::Params& params) {
    auto r = db_.Pool()->Exec(sql, params);
    ASSERT_TRUE(r) << r.error().detail;
  }

  std::optional<File> find(const std::string& id) {
    auto f = files_->Find(id);
    EXPECT_TRUE(f);
    // Gives nullopt both when no record has the ID and when the lookup failed; the EXPECT above
    // tells the two apart.
    return f ? *f : std::nullopt;
  }

  std::int64_t count(const std::string& sql, const platform::mysql::Params& params = {}) {
    auto row = db_.Pool()->QueryOne(sql, params);
    // Reads the first column of the first row. It returns -1 when no row comes back, a value no
    // real COUNT(*) can take.
    return row ? row->Int64(0) : -1;
  }

  // A user with only its ID set, which is all the repository calls in these tests are given.
  User user(const std::string& id) {
    User u;
    u.ID = id;
    return u;
  }

  // A database per test instance, so rows never carry over between tests.
  TestDatabase db_;
  // The repository under test, working on the same pool that the raw exec and count helpers use.
  std::shared_ptr<sqlstore::fileRepository> files_;
};

// Folders whose names are prefixes of, or wildcard look-alikes of, their siblings.
struct Tree {
  // Sibling folders whose names a pattern match could confuse with one another: used as a LIKE
  // pattern, "/d/a_b" would also match "/d/axb", "/d/50%" would match "/d/50x", and the prefix
  // "/d/a" would match "/d/ab" and "/d/a ".
  File a, aInner, aDeep, aUnderscoreB, aUnderscoreBInner, axb, axbInner, ab, abInner, aBlank,
      aBlankInner, pct, pctInner, pctSibling;
};

TEST_F(FilesStoreTest, SubtreesCompareLiteralPrefixes) {
  Tree t;
  t.a = folder("u1", "r", "/d", "a");
  t.aInner = file("u1", t.a.ID, "/d/a", "x.txt");
  // Owned by u2, with a parent that is no folder here, yet it belongs to "/d/a" because its path
  // lies below it.
  t.aDeep = file("u2", "x", "/d/a/x/y", "deep.txt");
  t.aUnderscoreB = folder("u1", "r", "/d", "a_b");
  t.aUnderscoreBInner = file("u1", t.aUnderscoreB.ID, "/d/a_b", "in.txt");
  t.axb = folder("u1", "r", "/d", "axb");
  t.axbInner = file("u1", t.axb.ID, "/d/axb", "in.txt");
  t.ab = folder("u1", "r", "/d", "ab");
  t.abInner = file("u1", t.ab.ID, "/d/ab", "in.txt");
  t.aBlank = folder("u1", "r", "/d", "a ");
  t.aBlankInner = file("u1", t.aBlank.ID, "/d/a ", "in.txt");
  t.pct = folder("u1", "r", "/d", "50%");
  t.pctInner = file("u1", t.pct.ID, "/d/50%", "in.txt");
  // Its location "/d/50x" is what "/d/50%" would match as a pattern, so it must not appear in the
  // "/d/50%" case.
  t.pctSibling = file("u1", "r", "/d/50x", "other.txt");
  // Same path as the folder's contents but stored on n2, so the n1 lookup must leave it out.
  file("u1", "r", "/d/a", "elsewhere.txt", "n2");  // same location, another node

  // A folder's own Path is its parent's location, so each case lists what lies inside or below the
  // folder, never the folder itself. For example, "/d/a" yields x.txt and deep.txt, but nothing
  // from "/d/ab", "/d/a_b" or "/d/a ".
  const struct {
    std::string location;
    std::set<std::string> want;
  } cases[] = {
      {"/d/a", {t.aInner.ID, t.aDeep.ID}},
      {"/d/a_b", {t.aUnderscoreBInner.ID}},
      {"/d/axb", {t.axbInner.ID}},
      {"/d/a ", {t.aBlankInner.ID}},
      {"/d/50%", {t.pctInner.ID}},
  };
  for (const auto& c : cases) {
    auto sub = files_->FindSubFiles(c.location, "n1");
    ASSERT_TRUE(sub);
    EXPECT_EQ(idsOf(*sub), c.want) << c.location;
  }

  // The user's own share of the subtree: own rows plus shared rows of the same node only.
  share(t.aDeep, "u1");
  // Shared with u1 but stored on n2, so the n1 listing leaves it out despite the share row.
  File foreign = file("u3", "r", "/d/a", "foreign.txt", "n2");
  share(foreign, "u1");
  // aDeep, owned by u2, now reaches u1 through the share made above, and joins u1's own aInner.
  auto mine = files_->FindSubFilesForUser(user("u1"), "/d/a", "n1");
  ASSERT_TRUE(mine);
  EXPECT_EQ(idsOf(*mine), (std::set<std::string>{t.aInner.ID, t.aDeep.ID}));
}

TEST_F(FilesStoreTest, RenameAndMoveRewriteOnlyTheirSubtree) {
  File a = folder("u1", "r", "/d", "a");
  File x = folder("u1", a.ID, "/d/a", "x");
  File y = file("u1", x.ID, "/d/a/x", "y");
  File ab = folder("u1", "r", "/d", "ab");
  File abInner = file("u1", ab.ID, "/d/ab", "in");
  File under = folder("u1", "r", "/d", "a_b");
  File underInner = file("u1", under.ID, "/d/a_b", "in");

  // Renaming "a" to "b" rewrites the "/d/a" prefix in every path below it: x goes from "/d/a" to
  // "/d/b", and y from "/d/a/x" to "/d/b/x".
  ASSERT_TRUE(files_->RenameFile(a, "n1", "b", "b"));
  EXPECT_EQ(find(a.ID)->Name, "b");
  EXPECT_EQ(find(a.ID)->DisplayName, "b");
  EXPECT_EQ(find(x.ID)->Path, "/d/b");
  EXPECT_EQ(find(y.ID)->Path, "/d/b/x");
  // The neighbours "ab" and "a_b" keep their paths, so the rewrite matched "/d/a" literally and
  // only at a segment boundary.
  EXPECT_EQ(find(abInner.ID)->Path, "/d/ab");
  EXPECT_EQ(find(underInner.ID)->Path, "/d/a_b");

  // To another node, below the target folder's location; the parent waits for UpdateParentID.
  ASSERT_TRUE(files_->RenamePath(under, "n2", "/e/target"));
  const File moved = *find(under.ID);
  EXPECT_EQ(moved.Path, "/e/target");
  EXPECT_EQ(moved.Storage, "n2");
  EXPECT_EQ(moved.Parent, "r");
  const File movedInner = *find(underInner.ID);
  EXPECT_EQ(movedInner.Path, "/e/target/a_b");
  EXPECT_EQ(movedInner.Storage, "n2");
  EXPECT_EQ(find(abInner.ID)->Storage, "n1");
  // The parent link is a separate update, made after the paths and node have been rewritten.
  ASSERT_TRUE(files_->UpdateParentID(under.ID, "t", "n2"));
  EXPECT_EQ(find(under.ID)->Parent, "t");
}

TEST_F(FilesStoreTest, TrashFlagsTheSubtreeAndRestoreKeepsItemsTrashedOnTheirOwn) {
  File top = folder("u1", "r", "/d", "top");
  // Another user's file inside a folder u1 trashes later.
  File guest = file("u2", top.ID, "/d/top", "guest.txt");  // uploaded by someone else
  File early = file("u1", top.ID, "/d/top", "early.txt");
  File sub = folder("u1", top.ID, "/d/top", "sub");
  File subInner = file("u1", sub.ID, "/d/top/sub", "inner.txt");
  File kept = file("u1", top.ID, "/d/top", "kept.txt");
  File strangers = file("u2", "r", "/d", "theirs.txt");

  // strangers belongs to u2, so u1's call leaves it untouched without failing.
  ASSERT_TRUE(files_->TrashFile("u1", {early.ID, sub.ID, strangers.ID}));
  ASSERT_TRUE(files_->TrashFile("u1", {top.ID}));
  // The folder's trash reaches guest through the path, whatever its owner, yet guest gets no
  // file_trash row.
  EXPECT_TRUE(find(guest.ID)->Trash);
  EXPECT_TRUE(find(subInner.ID)->Trash);
  EXPECT_FALSE(find(strangers.ID)->Trash);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_trash WHERE file_id = ?", {strangers.ID}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_trash WHERE file_id = ?", {guest.ID}), 0);
  // One row for each item u1 named and owns: early, sub and top. subInner is only flagged, through
  // its folder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_trash"), 3);

  // An empty list succeeds; early staying trashed below shows this call restored nothing.
  ASSERT_TRUE(files_->RestoreFile("u1", {}));
  // Restoring top clears the flag on its subtree, except for items with a file_trash row of their
  // own.
  ASSERT_TRUE(files_->RestoreFile("u1", {top.ID}));
  EXPECT_FALSE(find(top.ID)->Trash);
  EXPECT_FALSE(find(guest.ID)->Trash);
  EXPECT_FALSE(find(kept.ID)->Trash);
  // Trashed before the folder: still in the trash, with everything below them.
  EXPECT_TRUE(find(early.ID)->Trash);
  EXPECT_TRUE(find(sub.ID)->Trash);
  EXPECT_TRUE(find(subInner.ID)->Trash);
  // Only items with their own trash row are listed, so subInner, flagged through sub, is absent.
  auto trash = files_->GetDeleted("u1");
  ASSERT_TRUE(trash);
  EXPECT_EQ(idsOf(*trash), (std::set<std::string>{early.ID, sub.ID}));
  // Trashed children are hidden, and guest, though restored, belongs to u2 and has no share row
  // for u1, so only kept is listed.
  auto listed = files_->FindByParentID(top, "u1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(idsOf(*listed), (std::set<std::string>{kept.ID}));
}

TEST_F(FilesStoreTest, ShareExpiringTodayIsListedNowhereButStillPermitted) {
  File dir = folder("owner", "r", "/d", "dir");
  File today = file("owner", dir.ID, "/d/dir", "today.txt");
  File later = file("owner", dir.ID, "/d/dir", "later.txt");
  File past = file("owner", dir.ID, "/d/dir", "past.txt");
  // LocalDateInDays(0) is today's date. A share ending today drops out of every listing, but its
  // permission row stays readable.
  share(today, "u1", {.expiration = LocalDateInDays(0)});
  share(later, "u1", {.expiration = LocalDateInDays(30), .edit = true});
  share(past, "u1", {.expiration = LocalDateInDays(-1)});
  // Positional favourites row: ID, user, the area "files", and the file ID.
  for (const File& f : {today, later}) {
    exec("INSERT INTO favourites VALUES (?, ?, ?, ?)", {utils::NewID(), "u1", "files", f.ID});
  }

  const std::set<std::string> onlyLater{later.ID};
  auto all = files_->FindAll("u1");
  auto recents = files_->GetRecents("u1");
  auto children = files_->FindByParentID(dir, "u1");
  auto sub = files_->FindSubFilesForUser(user("u1"), "/d/dir", "n1");
  auto picked = files_->FindFiles(user("u1"), {today.ID, later.ID, past.ID});
  auto favourites = files_->GetFavourites("u1");
  // Pointers to the six results, so that one pair of checks covers every listing.
  for (const auto* listing : {&all, &recents, &children, &sub, &picked, &favourites}) {
    ASSERT_TRUE(*listing);
    EXPECT_EQ(idsOf(**listing), onlyLater);
  }
  // The listing holds only later.txt, so element 0 is it, carrying its share's edit right and
  // expiration.
  EXPECT_TRUE((*children)[0].AllowEdit);
  EXPECT_EQ((*children)[0].Expiration, LocalDateInDays(30));
  EXPECT_TRUE((*favourites)[0].Favourite);

  auto rows = files_->GetFilePermissions(today.ID, "u1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Expiration, LocalDateInDays(0));
  // A share that ended yesterday gives no permission row at all.
  auto gone = files_->GetFilePermissions(past.ID, "u1");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
}

TEST_F(FilesStoreTest, ProjectSharesAppearOnlyInFindAll) {
  File dir = folder("owner", "r", "/d", "dir");
  File task = file("owner", dir.ID, "/d/dir", "task.txt");
  // A project-type share: FindAll lists the file, while recents and the folder listing do not.
  share(task, "u1", {.expiration = "", .type = SHARE_TYPE_PROJECT});
  auto all = files_->FindAll("u1");
  auto recents = files_->GetRecents("u1");
  auto children = files_->FindByParentID(dir, "u1");
  ASSERT_TRUE(all && recents && children);
  EXPECT_EQ(idsOf(*all), (std::set<std::string>{task.ID}));
  EXPECT_TRUE(recents->empty());
  EXPECT_TRUE(children->empty());
}

TEST_F(FilesStoreTest, DriveRootListsOnlyOwnItems) {
  File root = drive("n1", "/data");
  File mine = file("u1", root.ID, "/data/u1/drive", "mine.txt");
  File theirs = file("u2", root.ID, "/data/u2/drive", "theirs.txt");
  // Its share row names the drive root as parent, but the root's listing still shows only u1's own
  // item.
  share(theirs, "u1", {.expiration = "", .parent = root.ID});
  auto children = files_->FindByParentID(root, "u1");
  ASSERT_TRUE(children);
  EXPECT_EQ(idsOf(*children), (std::set<std::string>{mine.ID}));
  // Shared by itself, so it shows in the shared view instead.
  auto shared = files_->GetShared("u1", {root});
  ASSERT_TRUE(shared);
  EXPECT_EQ(idsOf(*shared), (std::set<std::string>{theirs.ID}));
  // With no roots given, the shared view is empty.
  auto none = files_->GetShared("u1", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FilesStoreTest, RecentsKeepTheFiftyNewestOfOwnAndShared) {
  // 60 own and 60 shared files with interleaved times: own i is modified at 1000 + 2i and shared i
  // at 1001 + 2i.
  for (int i = 0; i < 60; ++i) {
    File own = file("u1", "r", "/d", "own" + std::to_string(i));
    File other = file("u2", "r", "/d", "shared" + std::to_string(i));
    // Times are set after insertion, since the file helper cannot set them.
    exec("UPDATE file_cache SET modified = ? WHERE id = ?", {1000 + 2 * i, own.ID});
    exec("UPDATE file_cache SET modified = ? WHERE id = ?", {1001 + 2 * i, other.ID});
    share(other, "u1");
    if (i == 59) exec("UPDATE file_cache SET trash = 1 WHERE id = ?", {own.ID});
  }
  auto recents = files_->GetRecents("u1");
  ASSERT_TRUE(recents);
  ASSERT_EQ(recents->size(), 50u);
  // The newest is shared59 at 1119, and the fiftieth newest is 1119 − 49 = 1070. own59, trashed at
  // 1118, is among them.
  EXPECT_EQ(recents->front().Modified, 1001 + 2 * 59);
  EXPECT_EQ(recents->back().Modified, 1001 + 2 * 59 - 49);
  EXPECT_TRUE(std::is_sorted(recents->begin(), recents->end(),
                             [](const File& a, const File& b) { return a.Modified > b.Modified; }));
  // Recents keep trashed items: own59 is the trashed one in this window.
  EXPECT_TRUE(std::any_of(recents->begin(), recents->end(), [](const File& f) { return f.Trash; }));
}

TEST_F(FilesStoreTest, ListingsCarryMetadataEntriesInQueryOrder) {
  File a = file("u1", "r", "/d", "a");
  File b = file("u1", "r", "/d", "b");
  // Positional definition rows: ID, type, title, fields, then three trailing values. def-1 has
  // fields ["x"] and def-2 has empty fields.
  exec("INSERT INTO file_metadata VALUES (?, ?, ?, ?, ?, ?, ?)",
       {"def-1", "number", "Stage", "[\"x\"]", 1, 1, "system"});
  exec("INSERT INTO file_metadata VALUES (?, ?, ?, ?, ?, ?, ?)",
       {"def-2", "text", "Note", "", 1, 1, "system"});
  const std::string entry = "INSERT INTO file_metadata_entries VALUES (?, ?, ?, ?, ?, ?)";
  // Entry rows: ID, file, definition, raw value, then two numbers. All three entries belong to a,
  // and b gets none.
  exec(entry, {"e1", a.ID, "def-1", "5", 2, 2});
  exec(entry, {"e2", a.ID, "def-2", "", 3, 3});
  // A value that cannot be decoded; the entry is still listed, with a null value.
  exec(entry, {"e3", a.ID, "def-2", "{bad", 4, 4});

  auto all = files_->FindAll("u1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // FindAll's order is not relied on here, so each record is picked out by its ID.
  const File& withMeta = (*all)[0].ID == a.ID ? (*all)[0] : (*all)[1];
  const File& without = (*all)[0].ID == a.ID ? (*all)[1] : (*all)[0];
  EXPECT_TRUE(without.Metadata.empty());
  // A file with no entries gives null under "metadata" in its JSON, not an empty array.
  EXPECT_TRUE(ToJson(without).at("metadata").is_null());
  ASSERT_EQ(withMeta.Metadata.size(), 3u);
  std::map<std::string, FileMetadataEntry> byId;
  for (const auto& e : withMeta.Metadata) byId[e.ID] = e;
  // "5" under the number-typed definition comes back as the JSON number 5, and its title and
  // fields come from def-1.
  EXPECT_EQ(byId["e1"].Value, boost::json::value(5));
  EXPECT_EQ(byId["e1"].Title, "Stage");
  EXPECT_EQ(byId["e1"].Fields, boost::json::value(boost::json::array{"x"}));
  EXPECT_EQ(byId["e2"].Value, boost::json::value(""));
  EXPECT_EQ(byId["e2"].Fields, boost::json::value(""));
  EXPECT_TRUE(byId["e3"].Value.is_null());  // kept, its undecodable value null
}

// A listing handed on in pieces reads each piece's metadata with its ID list padded to a
// length kept prepared: every file still gets its own entries and no other's, in full pieces,
// the last short one, and around their edges.
TEST_F(FilesStoreTest, AListingInPiecesCarriesEachFilesOwnMetadata) {
  const File parent = folder("u1", "", "/d", "d");
  std::vector<File> children;
  for (int i = 0; i < 300; ++i) {
    children.push_back(file("u1", parent.ID, "/d", std::to_string(i)));
  }
  exec("INSERT INTO file_metadata VALUES (?, ?, ?, ?, ?, ?, ?)",
       {"def-1", "text", "Note", "", 1, 1, "system"});
  // Indices on both sides of 128 and 256, plus the first and the last of the 300 children.
  const std::vector<int> marked = {0, 1, 127, 128, 129, 255, 256, 299};
  for (int i : marked) {
    exec("INSERT INTO file_metadata_entries VALUES (?, ?, ?, ?, ?, ?)",
         {"e" + std::to_string(i), children[i].ID, "def-1", "", 2, 2});
  }
  std::map<std::string, std::vector<std::string>> entriesById;
  std::size_t listed = 0;
  // The callback gets each piece in turn and returns true to ask for the next. listed checks that
  // all 300 children arrive.
  auto each = files_->EachByParentID(parent, "u1", [&](std::vector<File>& piece) {
    listed += piece.size();
    for (const File& f : piece) {
      for (const auto& e : f.Metadata) entriesById[f.ID].push_back(e.ID);
    }
    return true;
  });
  ASSERT_TRUE(each) << each.error().detail;
  EXPECT_EQ(listed, 300u);
  std::map<std::string, std::vector<std::string>> expected;
  for (int i : marked) expected[children[i].ID] = {"e" + std::to_string(i)};
  // Only marked children hold entries. Equality means no child lost its entry, got another's, or
  // got one twice.
  EXPECT_EQ(entriesById, expected);
}

TEST_F(FilesStoreTest, LongIdListsAreReadInChunks) {
  File mine = file("u1", "r", "/d", "mine");
  File shared = file("u2", "r", "/d", "shared");
  share(shared, "u1");
  std::vector<std::string> ids;
  // Random IDs matching nothing. The two real IDs go last, so they land in the final piece of the
  // split list.
  for (int i = 0; i < 70000; ++i) ids.push_back(utils::NewID());
  ids.push_back(mine.ID);
  ids.push_back(shared.ID);
  // Returns u1's own file and the file shared with u1; the unknown IDs are silently skipped.
  auto found = files_->FindFiles(user("u1"), ids);
  ASSERT_TRUE(found) << found.error().detail;
  EXPECT_EQ(idsOf(*found), (std::set<std::string>{mine.ID, shared.ID}));
  // The same long list trashes u1's own file, and the unknown IDs do not make the call fail.
  ASSERT_TRUE(files_->TrashFile("u1", ids));
  EXPECT_TRUE(find(mine.ID)->Trash);
  // An empty ID list is a successful empty result, not an error.
  auto empty = files_->FindFiles(user("u1"), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FilesStoreTest, SingleRecordsAndFavourites) {
  File f = file("u1", "r", "/d", "f");
  const File read = *find(f.ID);
  EXPECT_FALSE(read.Trash);
  EXPECT_FALSE(read.IsFolder);
  // A fresh record has the same created and modified times.
  EXPECT_EQ(read.Created, read.Modified);
  EXPECT_EQ(read.DisplayName, "f");
  EXPECT_FALSE(find("nope").has_value());
  // A known ID on the wrong node is a successful lookup holding no record.
  auto onNode = files_->FindByID(f.ID, "n2");
  ASSERT_TRUE(onNode);
  EXPECT_FALSE(onNode->has_value());

  // An empty string means no favourite row; after AddFavourite the call returns something
  // non-empty.
  EXPECT_EQ(*files_->GetFavouriteFile("u1", f.ID), "");
  ASSERT_TRUE(files_->AddFavourite("u1", f.ID));
  EXPECT_FALSE(files_->GetFavouriteFile("u1", f.ID)->empty());
  auto all = files_->FindAll("u1");
  ASSERT_TRUE(all && all->size() == 1);
  EXPECT_TRUE((*all)[0].Favourite);
  ASSERT_TRUE(files_->RemoveFavourite("u1", f.ID));
  EXPECT_EQ(*files_->GetFavouriteFile("u1", f.ID), "");

  File changed = read;
  changed.Size = 99;
  changed.Shared = true;
  // UpdateFile writes the changed fields back; Size is the one checked.
  ASSERT_TRUE(files_->UpdateFile(changed));
  EXPECT_EQ(find(f.ID)->Size, 99);
  ASSERT_TRUE(files_->UpdateSize(7, f.ID));
  EXPECT_EQ(find(f.ID)->Size, 7);
}

TEST_F(FilesStoreTest, UnsharingKeepsTheMarkOfItemsWithLinks) {
  File linked = file("u1", "r", "/d", "linked");
  File plain = file("u1", "r", "/d", "plain");
  // Every record starts marked shared, so the call below must clear the mark only where it should.
  exec("UPDATE file_cache SET shared = 1", {});
  // A positional external_share row for linked, with the owner and file ID bound and the other
  // columns fixed.
  exec("INSERT INTO external_share VALUES (?, ?, ?, 0, '', 't', '', 't', 0, '', '', 1, 0, 0, 0, 1)",
       {utils::NewID(), "u1", linked.ID});
  // plain loses its shared mark, while linked keeps it because an external share row still points
  // at it.
  ASSERT_TRUE(files_->SetFilesAsUnshared({linked, plain}));
  EXPECT_TRUE(find(linked.ID)->Shared);
  EXPECT_FALSE(find(plain.ID)->Shared);

}

TEST_F(FilesStoreTest, DrivesSizesAndDeletingANode) {
  sqlstore::storageRepository storage(db_.Pool());
  // Creates a storage row and returns its ID, used below as the node of the drive and its files.
  auto node = storage.Create("files", "desc", 1);
  ASSERT_TRUE(node);
  File root = drive(*node, "/data");
  File dir = folder("u1", root.ID, "/data/u1/drive", "dir", *node);
  File big = file("u1", dir.ID, "/data/u1/drive/dir", "big", *node);
  exec("UPDATE file_cache SET size = 10 WHERE id = ?", {big.ID});
  File other = file("u1", "r", "/x", "other", "elsewhere");
  exec("UPDATE file_cache SET size = 5, created = 100 WHERE id = ?", {other.ID});

  // big lies inside dir, not directly under the root, so the root's size sums nothing.
  EXPECT_EQ(*files_->GetDriveSize(root.ID), 0);  // only direct children count
  // 10 from big plus 5 from other, which lies on another node.
  EXPECT_EQ(*files_->GetTotalStorage(), 15);
  auto found = files_->GetStorageRoot(*node);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, root.ID);
  // An unknown node is an error of kind NotFound, not an empty success.
  auto none = files_->GetStorageRoot("missing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, StoreError::Kind::NotFound);
  // other has created set to 100, and per the comment below it is left out for that reason.
  auto largest = files_->GetLargestFiles("all", 100, 1LL << 40);
  ASSERT_TRUE(largest);
  EXPECT_EQ(idsOf(*largest), (std::set<std::string>{big.ID}));  // created at start: left out
  // The drive list does not depend on the user given: "anyone" still gets the root.
  auto drives = files_->GetDrive("anyone");
  ASSERT_TRUE(drives);
  EXPECT_EQ(idsOf(*drives), (std::set<std::string>{root.ID}));

  share(big, "u2");
  ASSERT_TRUE(files_->TrashFile("u1", {big.ID}));
  // Removing the node takes its cached files, the share and trash rows for them, and the storage
  // row. Files on other nodes stay.
  ASSERT_TRUE(files_->DeleteDrive(*node));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache WHERE storage = ?", {*node}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_share"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_trash"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_storage"), 0);
  EXPECT_TRUE(find(other.ID).has_value());

  // Deletes a single record by ID and node.
  ASSERT_TRUE(files_->Delete(other.ID, "elsewhere"));
  EXPECT_FALSE(find(other.ID).has_value());
}

// Of two finishes that record an upload's size, only the first does; a file that has its size
// is never given another.
TEST_F(FilesStoreTest, AnUploadsSizeIsClaimedOnce) {
  File upload = file("u", "p", "/u", "pending.bin");
  // Sets the size to 0 first, so the upload counts as not yet sized.
  ASSERT_TRUE(files_->UpdateSize(0, upload.ID));
  auto first = files_->ClaimUploadSize(upload.ID, 42);
  ASSERT_TRUE(first) << first.error().detail;
  EXPECT_TRUE(*first);
  // A second claim with the same size is refused, so only the first finish records the size.
  auto second = files_->ClaimUploadSize(upload.ID, 42);
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_FALSE(*second);
  // A different size is refused too, and the stored size stays 42.
  auto other = files_->ClaimUploadSize(upload.ID, 7);
  ASSERT_TRUE(other) << other.error().detail;
  EXPECT_FALSE(*other);
  auto stored = files_->Find(upload.ID);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Size, 42);
  // An unknown upload is a successful false, not an error.
  auto unknown = files_->ClaimUploadSize("no-such-upload", 42);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

}  // namespace
