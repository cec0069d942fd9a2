// Moving, renaming, trash, restore and permanent delete over real HTTP, on a server with two
// local nodes and an S3 node: bytes and thumbnails across nodes, subtree rewrites, the shares a
// move gives, the trash marks, the rescue of other owners' files, and the refusals.
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "shared/filestore/file_backend.h"
#include "store/file_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/bytes.h"
#include "utils/utils.h"

namespace {

using orvalis::testing::PatternedBytes;
using orvalis::File;
using orvalis::User;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpResponse;

std::string idList(const std::vector<std::string>& ids) {
  boost::json::array a;
  for (const auto& id : ids) a.emplace_back(id);
  return boost::json::serialize(boost::json::object{{"ID", a}});
}

// Builds the body that the move endpoint reads: the same "ID" array as idList, plus the target
// folder's ID under "Path". An empty target is sent as "" rather than left out, which the "nothing
// named" refusal relies on.
std::string moveBody(const std::vector<std::string>& ids, const std::string& target) {
  boost::json::array a;
  for (const auto& id : ids) a.emplace_back(id);
  return boost::json::serialize(boost::json::object{{"ID", a}, {"Path", target}});
}

// Fixture for every move, rename, trash and delete test. The server and its three nodes are shared
// by the whole suite, and a fresh Ann is signed in before each test, so records from earlier tests
// stay in the database but are not hers.
class MoveApiTest : public orvalis::testing::ApiSuite {
 protected:
  // Runs once for the suite. The environment gets an S3 node and a second local node beside the
  // default one, so a test can move across nodes of both kinds.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartEnv({.s3Node = true, .workDir = "", .secondLocalNode = true}));
    // Needs the app that StartEnv built, so it must come after it.
    doRolePermissionsMigration(env->app);  // the built-in roles grant delete_files
  }
  // The base SetUp runs first so that the client exists before AddSignedIn fills ann_ and annAuth_
  // with a new user and her request headers.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiSuite::SetUp());
    AddSignedIn(ann_, annAuth_, "Ann");
  }

  // Every file endpoint sits under /api/files, so callers pass only the tail, such as "/move" or
  // "/trash".
  HttpResponse post(const std::string& path, const std::string& body, const HeaderList& auth) {
    return client_->Post("/api/files" + path, body, auth);
  }
  HttpResponse move(const std::vector<std::string>& ids, const std::string& target,
                    const HeaderList& auth) {
    return post("/move", moveBody(ids, target), auth);
  }

  // Reads the record as it is stored now, not the copy the test holds. A missing record fails the
  // test but still returns a default File, so the caller's comparison runs and reports what
  // differs.
  static File record(const File& f) {
    auto found = env->app.Store.File->Find(f.ID);
    EXPECT_TRUE(found && *found) << "no record " << f.ID;
    return found && *found ? **found : File{};
  }
  // Unlike record, a missing row is an expected answer here, so it only reports the result and
  // never fails the test.
  static bool exists(const File& f) {
    auto found = env->app.Store.File->Find(f.ID);
    return found && found->has_value();
  }
  // The object under the key on the node, or none.
  static std::optional<std::string> object(const std::string& storage, const std::string& key) {
    // at throws when no node has that storage name, so a wrong name ends the test instead of
    // reading nothing.
    auto& node = *env->app.FileStorageObjects.at(storage);
    // A failed size lookup counts as no object, so an absent key yields nullopt and tests can
    // prove bytes are gone by comparing against it.
    if (!node.FileSize(key)) return std::nullopt;
    auto in = node.ReadFile(key);
    if (!in) return std::nullopt;
    auto bytes = orvalis::ReadWholeStream(**in);
    return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
  }
  // Puts bytes straight onto a node without going through the API, as the setup for a thumbnail
  // the server did not make.
  static void putObject(const std::string& storage, const std::string& key,
                        const std::string& bytes) {
    auto& node = *env->app.FileStorageObjects.at(storage);
    (void)node.CreateDirectory("thumbnails");
    orvalis::StringReader in(bytes);
    // The length passed is the string's own size, so the object holds exactly the given bytes.
    auto written = node.WriteFile(key, in, static_cast<std::int64_t>(bytes.size()));
    ASSERT_TRUE(written) << written.error().text;
  }
  // Adds a file, then sets its type to image/png directly in file_cache. The server then treats it
  // as a picture whose thumbnail must move with it. The record is read back so the caller sees the
  // new type.
  static File picture(const User& owner, const File& parent, const std::string& name,
                      const std::string& bytes) {
    File f = env->AddItem(owner, parent, name, false, bytes);
    auto r = env->db.Pool()->Exec("UPDATE file_cache SET type = 'image/png' WHERE id = ?", {f.ID});
    EXPECT_TRUE(r);
    return record(f);
  }
  // Runs one COUNT query and parses the first cell of the first row. at throws if the query
  // returns no rows.
  static std::size_t count(const std::string& sql, const platform::mysql::Params& params) {
    return std::stoul(env->Rows(sql, params).at(0).at(0));
  }
  // Counts the notifications that one receiver got about one item with the given type.
  static std::size_t notices(const User& to, const File& item, const std::string& type) {
    return count(
        "SELECT COUNT(*) FROM notifications WHERE receiver = ? AND item_id = ? AND "
        "notification_type = ?",
        {to.ID, item.ID, type});
  }
  // Counts the activity rows that one user logged on one item with the given type.
  static std::size_t activities(const User& by, const File& item, const std::string& type) {
    return count("SELECT COUNT(*) FROM activity WHERE user_id = ? AND item_id = ? AND type = ?",
                 {by.ID, item.ID, type});
  }

  User ann_;
  HeaderList annAuth_;
};

// Its place in the tree as a move or rename must leave it: node, containing location, parent.
std::string placeOf(const File& f) { return f.Storage + "|" + f.Path + "|" + f.Parent; }

// Runs the same scenario twice, once to the second local node and once to the S3 node. Each round
// builds new items, so the rounds share no records.
TEST_F(MoveApiTest, FolderAndFileMovedAcrossNodesArriveWholeAndLeaveNoOldObjects) {
  for (const bool toS3 : {false, true}) {
    SCOPED_TRACE(toS3 ? "local to s3" : "local to local");
    const File& otherRoot = toS3 ? *env->s3Root : *env->local2Root;
    const File src = env->AddItem(ann_, env->root, "src", true);
    const File inner = env->AddItem(ann_, src, "inner", true);
    // The length is uneven and much larger than the other files. The whole content is compared
    // byte for byte after the move.
    const std::string aBytes = PatternedBytes(300 * 1024 + 7, 1);
    const File a = env->AddItem(ann_, src, "a.txt", false, aBytes);
    const File b = env->AddItem(ann_, inner, "b.txt", false, "bee");
    const File pic = picture(ann_, inner, "p.png", PatternedBytes(5000, 2));
    const std::string thumb = PatternedBytes(700, 3);
    // The thumbnail key is thumbnails/<id>.jpg on the picture's own node. After the move it is
    // expected under the same key on the target node.
    putObject(pic.Storage, "thumbnails/" + pic.ID + ".jpg", thumb);
    const File solo = env->AddItem(ann_, env->root, "solo.txt", false, "solo bytes");
    const File dst = env->AddItem(ann_, otherRoot, "dst", true);

    // Moves a folder and a loose file in one request. Both land directly in dst.
    auto res = move({src.ID, solo.ID}, dst.ID, annAuth_);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "\"Files moved\"\n");

    const std::string node = otherRoot.Storage;
    // The cleaned location of dst is the containing path of everything moved straight into it, and
    // each deeper level appends its folder names. For example, b sits at srcAt + "/src/inner" with
    // inner as its parent.
    const std::string srcAt = orvalis::utils::CleanPath(dst.Location());
    EXPECT_EQ(placeOf(record(src)), node + "|" + srcAt + "|" + dst.ID);
    EXPECT_EQ(placeOf(record(solo)), node + "|" + srcAt + "|" + dst.ID);
    EXPECT_EQ(placeOf(record(inner)), node + "|" + srcAt + "/src|" + src.ID);
    EXPECT_EQ(placeOf(record(a)), node + "|" + srcAt + "/src|" + src.ID);
    EXPECT_EQ(placeOf(record(b)), node + "|" + srcAt + "/src/inner|" + inner.ID);
    EXPECT_EQ(placeOf(record(pic)), node + "|" + srcAt + "/src/inner|" + inner.ID);

    // Objects are keyed by file ID on each node, so after the move the same key must hold the same
    // bytes on the new node.
    EXPECT_EQ(object(node, a.ID), aBytes);
    EXPECT_EQ(object(node, b.ID), "bee");
    EXPECT_EQ(object(node, solo.ID), "solo bytes");
    EXPECT_EQ(object(node, pic.ID), PatternedBytes(5000, 2));
    EXPECT_EQ(object(node, "thumbnails/" + pic.ID + ".jpg"), thumb);
    // The old node is the default root's storage. None of the moved files may still have an object
    // there.
    for (const File* f : {&a, &b, &pic, &solo}) {
      EXPECT_FALSE(object(env->root.Storage, f->ID)) << f->Name << " still on the old node";
    }
  }
}

TEST_F(MoveApiTest, FailedCopyAcrossNodesLeavesEveryRecordWithItsBytes) {
  // A picture without a thumbnail cannot be copied: the move fails before any record changes.
  const File folder = env->AddItem(ann_, env->root, "pics", true);
  const File plain = env->AddItem(ann_, folder, "first.txt", false, "first");
  const File noThumb = picture(ann_, folder, "bare.png", "png bytes");
  const File loose = picture(ann_, env->root, "loose.png", "loose bytes");
  const File dst = env->AddItem(ann_, *env->local2Root, "dst", true);
  // Pairs a trace label with the item to move.
  struct Case {
    const char* name;
    File item;
  };
  // One round moves the folder holding the bare picture, the other a lone picture, also without a
  // thumbnail. Both must fail the same way.
  for (const Case& c : {Case{"folder", folder}, Case{"file", loose}}) {
    SCOPED_TRACE(c.name);
    // Taken anew from the stored records each round, so the second round compares against the
    // state left after the first failed move.
    const std::vector<File> before = {record(folder), record(plain), record(noThumb),
                                      record(loose)};
    auto res = move({c.item.ID}, dst.ID, annAuth_);
    // A failed copy is reported as 404 with a plain text body.
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "failed to move file\n");
    // Every record must keep its place, every file must keep its bytes on its own node, and no
    // partial copy may remain on the target.
    for (const File& f : before) {
      EXPECT_EQ(placeOf(record(f)), placeOf(f)) << f.Name;
      if (!f.IsFolder) {
        EXPECT_TRUE(object(f.Storage, f.ID)) << f.Name << " lost its bytes";
      }
      EXPECT_FALSE(object(dst.Storage, f.ID)) << f.Name << " copy left on the target";
    }
  }
}

// The sibling folders "ab" and "a_b" begin with the same text as "a". The rename must rewrite
// paths only under a's own location, not under every path that shares the prefix.
TEST_F(MoveApiTest, RenameRewritesOnlyTheSubtreeAndIsLogged) {
  const User bob = env->AddUser("Bob");
  const File d = env->AddItem(ann_, env->root, "d", true);
  const File a = env->AddItem(ann_, d, "a", true);
  const File x = env->AddItem(ann_, a, "x", true);
  const File y = env->AddItem(ann_, x, "y", true);
  const File deep = env->AddItem(ann_, y, "deep.txt", false, "deep");
  const File ab = env->AddItem(ann_, d, "ab", true);
  const File abChild = env->AddItem(ann_, ab, "k.txt", false, "k");
  const File aUnder = env->AddItem(ann_, d, "a_b", true);
  const File aUnderChild = env->AddItem(ann_, aUnder, "k.txt", false, "k");
  // Bob gets a share on a, so the rename must send him one notice.
  env->ShareRow(a, bob, env->root.ID);

  // Rename takes a single "Id" and a "Name", unlike move's "ID" array. On success it answers with
  // an empty body.
  auto res = post("/rename", R"({"Id":")" + a.ID + R"(","Name":"b"})", annAuth_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "");

  // The new location is the parent's location plus the new name. x sits directly in a, so its Path
  // equals that location, and each deeper level adds one segment.
  const std::string at = d.Location() + "/b";
  EXPECT_EQ(record(a).DisplayName, "b");
  EXPECT_EQ(record(a).Location(), at);
  EXPECT_EQ(record(x).Path, at);
  EXPECT_EQ(record(y).Path, at + "/x");
  EXPECT_EQ(record(deep).Path, at + "/x/y");
  // These share their leading text with a's old path but must keep their locations.
  for (const File* untouched : {&ab, &abChild, &aUnder, &aUnderChild}) {
    EXPECT_EQ(record(*untouched).Location(), untouched->Location());
  }
  // Exactly one file_rename activity is logged. Its parameters hold the old name, the new name and
  // the folder's type.
  auto params = env->Rows("SELECT parameters FROM activity WHERE item_id = ? AND type = ?",
                          {a.ID, "file_rename"});
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(boost::json::parse(params[0][0]),
            boost::json::parse(R"({"from":"a","to":"b","type":"inode/directory"})"));
  EXPECT_EQ(notices(bob, a, "file_rename"), 1u);
}

// A file and a folder are both named "a" in p. Renaming and moving the file must leave the folder
// and its content where they are.
TEST_F(MoveApiTest, AFileTakesNothingOfASameNamedFolderAlong) {
  const File p = env->AddItem(ann_, env->root, "p", true);
  const File file = env->AddItem(ann_, p, "a", false, "file a");
  const File folder = env->AddItem(ann_, p, "a", true);
  const File inside = env->AddItem(ann_, folder, "c.txt", false, "c");
  const File dst = env->AddItem(ann_, *env->local2Root, "dst", true);

  // A new name is no new content: the file keeps its modification time.
  ASSERT_TRUE(env->db.Pool()->Exec("UPDATE file_cache SET modified = ? WHERE id = ?",
                                   {std::int64_t{1600000000}, file.ID}));
  // Renames the file. The modification time set just above must survive the rename.
  ASSERT_EQ(post("/rename", R"({"Id":")" + file.ID + R"(","Name":"z"})", annAuth_).status, 200);
  EXPECT_EQ(record(file).Name, "z");
  EXPECT_EQ(record(file).DisplayName, "z");
  EXPECT_EQ(record(file).Modified, 1600000000);
  // Moves the renamed file to the second local node. Its object follows under the same ID key.
  ASSERT_EQ(move({file.ID}, dst.ID, annAuth_).status, 200);
  EXPECT_EQ(record(file).Storage, dst.Storage);
  EXPECT_EQ(object(dst.Storage, file.ID), "file a");
  // The file inside the folder that shared the file's old name keeps its place and its bytes.
  EXPECT_EQ(placeOf(record(inside)), placeOf(inside));
  EXPECT_EQ(object(inside.Storage, inside.ID), "c");
}

// Each case gives the status and body the rename must answer with. After all of them, neither
// record may have changed.
TEST_F(MoveApiTest, RenameRefusesDriveRootsAndBadNames) {
  const File f = env->AddItem(ann_, env->root, "keep.txt", false, "x");
  struct Case {
    std::string id, name;
    int status;
    std::string body;
  };
  // The first case renames Ann's drive root and is refused with 403. The unknown ID gets 404, and
  // every other case is a name refused with 400.
  const std::vector<Case> cases = {
      {env->root.ID, "mine", 403, "You have no permission for this file\n"},
      {f.ID, "", 400, "Bad request\n"},
      {f.ID, "a/b", 400, "Bad request\n"},
      {f.ID, "..", 400, "Bad request\n"},
      {f.ID, std::string("a\nb"), 400, "Bad request\n"},
      {f.ID, std::string(1025, 'n'), 400, "Bad request\n"},  // wider than the name column
      {f.ID, std::string(5000, 'n'), 400, "Bad request\n"},
      {f.ID, "report\xe2\x80\xaetxt.exe", 400, "Bad request\n"},
      {"no-such-id", "x", 404, "File not found\n"},
  };
  // The trace shows the name, so a failure names the case that broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object body{{"Id", c.id}, {"Name", c.name}};
    auto res = post("/rename", boost::json::serialize(body), annAuth_);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // The refused renames left both names alone: the file is still keep.txt and the root is still
  // "files".
  EXPECT_EQ(record(f).DisplayName, "keep.txt");
  EXPECT_EQ(record(env->root).Name, "files");
  // The widest name the column holds is still taken.
  const std::string widest(1024, 'w');
  boost::json::object body{{"Id", f.ID}, {"Name", widest}};
  EXPECT_EQ(post("/rename", boost::json::serialize(body), annAuth_).status, 200);
  EXPECT_EQ(record(f).DisplayName, widest);
}

// Covers refusals for loops, a file as target, another user's item, a folder not shared with Ann,
// and an empty request.
TEST_F(MoveApiTest, RefusedMovesChangeNothing) {
  const User bob = env->AddUser("Bob");
  const File top = env->AddItem(ann_, env->root, "top", true);
  const File child = env->AddItem(ann_, top, "child", true);
  const File grandchild = env->AddItem(ann_, child, "grand", true);
  const File file = env->AddItem(ann_, env->root, "plain.txt", false, "p");
  const File other = env->AddItem(ann_, env->root, "other.txt", false, "o");
  const File bobs = env->AddItem(bob, env->root, "bobs.txt", false, "b");
  env->ShareRow(bobs, ann_, env->root.ID, "", true, true);
  const File bobsFolder = env->AddItem(bob, env->root, "bobs", true);
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string target;
    int status;
    std::string body;
  };
  // Some cases mix a movable item with a bad one. The whole request must fail, so even "other" is
  // never moved.
  const std::vector<Case> cases = {
      {"into itself", {top.ID}, top.ID, 400, "Bad request\n"},
      {"into its child", {top.ID}, child.ID, 400, "Bad request\n"},
      {"into its grandchild", {other.ID, top.ID}, grandchild.ID, 400, "Bad request\n"},
      {"into a file", {other.ID}, file.ID, 400, "Bad request\n"},
      {"another user's item", {other.ID, bobs.ID}, child.ID, 403,
       "You have no permission for this file\n"},
      {"into an unshared folder", {other.ID}, bobsFolder.ID, 404, "File not found\n"},
      {"nothing named", {}, "", 404, "File not found\n"},
  };
  // These are the records whose place is checked after every case.
  const std::vector<File> items = {top, child, grandchild, file, other, bobs};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // After each refused move, every listed record must still have its place, so no case moves
    // part of its list.
    auto res = move(c.ids, c.target, annAuth_);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    for (const File& f : items) EXPECT_EQ(placeOf(record(f)), placeOf(f)) << f.Name;
  }
}

// "there" is already in dst and is left alone, while "here" in the same request is moved in. The
// request still answers 200.
TEST_F(MoveApiTest, ItemsAlreadyInTheTargetAreSkipped) {
  const File dst = env->AddItem(ann_, env->root, "dst", true);
  const File there = env->AddItem(ann_, dst, "there.txt", false, "t");
  const File here = env->AddItem(ann_, env->root, "here.txt", false, "h");
  auto res = move({there.ID, here.ID}, dst.ID, annAuth_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(placeOf(record(there)), placeOf(there));
  EXPECT_EQ(record(here).Parent, dst.ID);
  EXPECT_EQ(record(here).Path, dst.Location());
}

// Bob owns the target and shares it with Cy and Dan, and with Ann with edit rights so she can move
// into it.
TEST_F(MoveApiTest, MovedItemsAreSharedWithTheTargetsUsersWhoHearOfItOnce) {
  const User bob = env->AddUser("Bob");
  const User cy = env->AddUser("Cy");
  const User dan = env->AddUser("Dan");
  const File target = env->AddItem(bob, env->root, "team", true);
  for (const User* u : {&cy, &dan}) env->ShareRow(target, *u, env->root.ID, "", true);
  env->ShareRow(target, ann_, env->root.ID, "", true, /*edit=*/true);  // she may move in
  const File folder = env->AddItem(ann_, env->root, "report", true);
  const File inside = env->AddItem(ann_, folder, "r.txt", false, "r");

  auto res = move({folder.ID}, target.ID, annAuth_);
  ASSERT_EQ(res.status, 200) << res.body;

  // Bob, Cy and Dan must each get one share row for the folder and one for its file, plus one
  // notice.
  for (const User* u : {&bob, &cy, &dan}) {
    SCOPED_TRACE(u->Name);
    // ORDER BY file_id = ? puts the rows where the test is false first, so the inner file's row
    // comes before the folder's row.
    auto rows = env->Rows(
        "SELECT file_id, parent, expiration, allow_reshare, allow_edit, allow_edit_meta "
        "FROM file_share WHERE share_with = ? AND file_id IN (?, ?) ORDER BY file_id = ?",
        {u->ID, folder.ID, inside.ID, folder.ID});
    ASSERT_EQ(rows.size(), 2u);
    // Each user his own right on the target; its owner a plain row. The moved folder's rows
    // name the target as parent: they are the target's grants and leave with a later move.
    const std::string reshare = u == &bob ? "0" : "1";
    // The file's row names the moved folder as its parent, and the folder's row names the target.
    EXPECT_EQ(rows[0], (std::vector<std::string>{inside.ID, folder.ID, "", reshare, "0", "0"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{folder.ID, target.ID, "", reshare, "0", "0"}));
    EXPECT_EQ(notices(*u, folder, "file_share"), 1u);
  }
  // Ann, who made the move and owns the items, gets no share row and no notice.
  EXPECT_EQ(notices(ann_, folder, "file_share"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_share WHERE share_with = ? AND file_id IN (?, ?)",
                  {ann_.ID, folder.ID, inside.ID}),
            0u);
  // Both the moved folder and its content are flagged as shared.
  EXPECT_TRUE(record(folder).Shared);
  EXPECT_TRUE(record(inside).Shared);
}

TEST_F(MoveApiTest, LargeFoldersMoveShareAndTrashInChunks) {
  // More rows than one statement may bind: the share rows and ID lists go in chunks.
  const User bob = env->AddUser("Bob");
  const User cy = env->AddUser("Cy");
  // Bob owns the target, Ann may move into it and Cy has a plain share, so the move must create
  // share rows for two users.
  const File target = env->AddItem(bob, env->root, "big-target", true);
  env->ShareRow(target, ann_, env->root.ID, "", false, /*edit=*/true);  // she may move in
  env->ShareRow(target, cy, env->root.ID);
  const File folder = env->AddItem(ann_, env->root, "big", true);
  // 6000 files, each bound below with seven parameters, so this one insert carries 42000.
  constexpr int kItems = 6000;
  std::string sql =
      "INSERT INTO file_cache(id, owner, parent, storage, path, name, displayname, size, type, "
      "is_folder, shared, created, modified) VALUES ";
  platform::mysql::Params params;
  std::vector<std::string> ids;
  for (int i = 0; i < kItems; ++i) {
    ids.push_back(orvalis::utils::NewID());
    // Only the first tuple goes without a leading comma. Size, type and flags are fixed in the
    // SQL.
    sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, 0, 'text/plain', 0, 0, 1, 1)"
                  : ", (?, ?, ?, ?, ?, ?, ?, 0, 'text/plain', 0, 0, 1, 1)";
    std::string name = "f";
    name += std::to_string(i);
    // Seven values per row in column order: id, owner, parent, storage, path, name and
    // displayname. Every file sits directly in folder.
    params.insert(params.end(), {ids.back(), ann_.ID, folder.ID, folder.Storage,
                                 folder.Location(), name, name});
  }
  ASSERT_TRUE(env->db.Pool()->Exec(sql, params));

  // Same node, so no bytes move: only records and shares.
  auto res = move({folder.ID}, target.ID, annAuth_);
  ASSERT_EQ(res.status, 200) << res.body;
  // Bob and Cy each get one share row per file whose parent is the folder, so 6000 each.
  for (const User* u : {&bob, &cy}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_share WHERE share_with = ? AND parent = ?",
                    {u->ID, folder.ID}),
              static_cast<std::size_t>(kItems));
  }
  // Past one ID chunk; each trashed item is announced on its own, so not all of them.
  constexpr std::size_t kListed = 1500;
  // Keeps only the first 1500 IDs of the files.
  ids.resize(kListed);
  ASSERT_EQ(post("/trash", idList(ids), annAuth_).status, 200);
  // There is one file_trash row per listed file, since each was trashed by its own ID.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_trash WHERE owner = ?", {ann_.ID}), kListed);
  // Restoring the same list leaves none of Ann's files trashed. The 4500 files that were never
  // trashed are counted too.
  ASSERT_EQ(post("/restore", idList(ids), annAuth_).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache WHERE owner = ? AND trash = 1", {ann_.ID}),
            0u);
}

TEST_F(MoveApiTest, TrashAndRestoreAFolderWithItsSubtree) {
  const User bob = env->AddUser("Bob");
  const User cy = env->AddUser("Cy");
  const File folder = env->AddItem(ann_, env->root, "box", true);
  const File own = env->AddItem(ann_, folder, "own.txt", false, "o");
  // Bob owns a file inside Ann's folder. Trashing the folder marks Bob's file as well.
  const File bobs = env->AddItem(bob, folder, "bobs.txt", false, "b");
  const File alone = env->AddItem(ann_, folder, "alone.txt", false, "a");
  env->ShareRow(folder, cy, env->root.ID);
  // Reads the stored Trash flag on each call, so every check sees the state after the latest
  // request.
  auto trashed = [](const File& f) { return record(f).Trash; };

  // alone is trashed on its own first, so it has its own trash row before the folder is trashed.
  ASSERT_EQ(post("/trash", idList({alone.ID}), annAuth_).status, 200);
  auto res = post("/trash", idList({folder.ID}), annAuth_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "");
  for (const File* f : {&folder, &own, &bobs, &alone}) EXPECT_TRUE(trashed(*f)) << f->Name;
  // Only two trash rows exist for four trashed items: the folder and alone, each trashed directly.
  // own and bobs are marked only through the folder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_trash WHERE file_id IN (?, ?, ?, ?)",
                  {folder.ID, own.ID, bobs.ID, alone.ID}),
            2u);
  EXPECT_EQ(activities(ann_, folder, "file_delete"), 1u);
  // Cy holds a share on the folder, so she hears of the trashing once. The message names the user
  // and the folder.
  EXPECT_EQ(notices(cy, folder, "file_delete"), 1u);
  auto notice = env->Rows("SELECT message FROM notifications WHERE receiver = ? AND item_id = ?",
                          {cy.ID, folder.ID});
  EXPECT_EQ(notice.at(0).at(0), "Ann deleted box");

  // The deleted listing shows only the items that were trashed directly, which are the same two.
  auto deleted = client_->Get("/api/files/deleted", annAuth_);
  ASSERT_EQ(deleted.status, 200);
  std::set<std::string> listed;
  const boost::json::value deletedList = boost::json::parse(deleted.body);
  for (const auto& f : deletedList.as_array()) {
    listed.insert(std::string(f.at("id").as_string()));
  }
  EXPECT_EQ(listed, (std::set<std::string>{folder.ID, alone.ID}));

  // Another user's restore of Ann's items restores nothing and logs nothing.
  ASSERT_EQ(post("/restore", idList({folder.ID, alone.ID}), env->SignIn(bob)).status, 200);
  EXPECT_TRUE(trashed(folder));
  EXPECT_EQ(activities(bob, folder, "file_restore") + activities(bob, alone, "file_restore"), 0u);

  // Ann restores the folder and an ID that is not in her trash: one row, one notice.
  ASSERT_EQ(post("/restore", idList({folder.ID, own.ID}), annAuth_).status, 200);
  // Restoring the folder brings back its whole subtree, Bob's file included.
  for (const File* f : {&folder, &own, &bobs}) EXPECT_FALSE(trashed(*f)) << f->Name;
  EXPECT_TRUE(trashed(alone));  // trashed on its own: it stays in the trash
  EXPECT_EQ(activities(ann_, folder, "file_restore"), 1u);
  EXPECT_EQ(activities(ann_, own, "file_restore"), 0u);
  EXPECT_EQ(notices(cy, folder, "file_restore"), 1u);
  EXPECT_EQ(notices(cy, own, "file_restore"), 0u);
}

TEST_F(MoveApiTest, TrashingASharedItemEndsOnlyTheShare) {
  const User bob = env->AddUser("Bob");
  const File bobs = env->AddItem(bob, env->root, "lent.txt", false, "l");
  env->ShareRow(bobs, ann_, env->root.ID);
  // Ann trashes Bob's file that was shared with her. The record stays untrashed, her share row
  // goes, and nothing is logged for her.
  ASSERT_EQ(post("/trash", idList({bobs.ID}), annAuth_).status, 200);
  EXPECT_FALSE(record(bobs).Trash);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_share WHERE file_id = ? AND share_with = ?",
                  {bobs.ID, ann_.ID}),
            0u);
  EXPECT_EQ(activities(ann_, bobs, "file_delete"), 0u);

  struct Case {
    std::string body;
    int status;
  };
  // An empty list is a no-op that answers 200. An unknown ID is 404, and so is Bob's file now that
  // the share is gone. A number in place of the ID array is 400.
  for (const auto& c : {Case{idList({}), 200}, Case{idList({"unknown"}), 404},
                        Case{idList({bobs.ID}), 404}, Case{"{\"ID\": 3}", 400}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(post("/trash", c.body, annAuth_).status, c.status);
  }
  EXPECT_EQ(post("/restore", idList({}), annAuth_).status, 200);
}

TEST_F(MoveApiTest, DeletingAFolderRescuesEachOtherOwnersFiles) {
  const User bob = env->AddUser("Bob");
  const User cy = env->AddUser("Cy");
  const User dan = env->AddUser("Dan");
  const File folder = env->AddItem(ann_, env->root, "shared-work", true);
  const File sub = env->AddItem(ann_, folder, "sub", true);
  const File annsFile = env->AddItem(ann_, sub, "ann.txt", false, "ann");
  const File bob1 = env->AddItem(bob, folder, "b1.txt", false, "bob one");
  const File bob2 = env->AddItem(bob, sub, "b2.txt", false, "bob two");
  const File cy1 = env->AddItem(cy, sub, "c1.txt", false, "cy one");
  const File dansFolder = env->AddItem(dan, folder, "dans", true);
  // The folder goes to the trash before it is deleted for good.
  ASSERT_EQ(post("/trash", idList({folder.ID}), annAuth_).status, 200);

  auto res = post("/delete", idList({folder.ID}), annAuth_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "");

  // Ann's own items are removed, and so is Dan's folder. Dan still gets an empty rescue folder, as
  // the Rescue list below expects.
  for (const File* gone : {&folder, &sub, &annsFile, &dansFolder}) {
    EXPECT_FALSE(exists(*gone)) << gone->Name;
  }
  EXPECT_FALSE(object(env->root.Storage, annsFile.ID));
  // The rescue folder's name is the current date plus "-unshared", so this matches the server's
  // name only when both run on the same day.
  const std::string rescueName = orvalis::utils::GetCurrentDate() + "-unshared";
  // The rescue folders go to the first drive root, here perhaps on another node.
  auto roots = env->app.Store.File->GetDrive(ann_.ID);
  ASSERT_TRUE(roots && !roots->empty());
  struct Rescue {
    const User* owner;
    std::vector<const File*> files;
  };
  // Bob's two files come from different depths but share one rescue folder. Cy gets one file and
  // Dan none.
  for (const Rescue& r : {Rescue{&bob, {&bob1, &bob2}}, Rescue{&cy, {&cy1}}, Rescue{&dan, {}}}) {
    SCOPED_TRACE(r.owner->Name);
    auto rescues = env->Rows("SELECT id, parent FROM file_cache WHERE owner = ? AND name = ?",
                             {r.owner->ID, rescueName});
    // Each owner has exactly one rescue folder, placed under the first of Ann's drive roots.
    ASSERT_EQ(rescues.size(), 1u);
    EXPECT_EQ(rescues[0][1], roots->front().ID);
    // Each rescued file now sits in its owner's rescue folder, untrashed, with its bytes still on
    // its node.
    for (const File* f : r.files) {
      const File now = record(*f);
      EXPECT_EQ(now.Parent, rescues[0][0]) << f->Name;
      EXPECT_FALSE(now.Trash) << f->Name;
      EXPECT_TRUE(object(now.Storage, now.ID)) << f->Name;
    }
    // The rescue folder holds exactly the rescued files, so Dan's is empty.
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache WHERE parent = ?", {rescues[0][0]}),
              r.files.size());
  }
}

TEST_F(MoveApiTest, DeleteRefusalsSharesAndUnfinishedUploads) {
  const User bob = env->AddUser("Bob");
  // Nobody's delete is refused with 403 below, and the file stays.
  const User nobody = env->AddUser("Nobody", "Tester", "none");
  const File keep = env->AddItem(nobody, env->root, "keep.txt", false, "k");
  auto refused = post("/delete", idList({keep.ID}), env->SignIn(nobody));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "You don't have permission to delete files\n");
  EXPECT_TRUE(exists(keep));

  // Shared with Ann only: her delete ends her share, the item stays Bob's.
  const File lent = env->AddItem(bob, env->root, "lent.txt", false, "l");
  env->ShareRow(lent, ann_, env->root.ID);
  // An upload never finished: a record of size 0 and no object on the node.
  File unfinished = env->AddItem(ann_, env->root, "half.bin", false, "");
  auto removed = env->app.FileStorageObjects.at(unfinished.Storage)->RemoveFile(unfinished.ID);
  ASSERT_TRUE(removed);
  const File outside = env->AddItem(ann_, env->root, "not-trashed.txt", false, "n");

  // One request mixes an item that is only shared with Ann, an upload with no object and an
  // untrashed file of hers. It answers 200.
  auto res = post("/delete", idList({lent.ID, unfinished.ID, outside.ID}), annAuth_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(exists(lent));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_share WHERE file_id = ?", {lent.ID}), 0u);
  // The record of the unfinished upload is removed even though the node had no object for it.
  EXPECT_FALSE(exists(unfinished));
  // The untrashed file is deleted outright, record and object both.
  EXPECT_FALSE(exists(outside));
  EXPECT_FALSE(object(outside.Storage, outside.ID));
}

}  // namespace
