// The browsing routes under /api/files over real HTTP, and the access rule, on the whole test
// server. Sessions are written straight into Redis.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <boost/json.hpp>

#include "store/file_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/dates.h"
#include "support/raw_conn.h"
#include "utils/fault_points.h"
#include "utils/utils.h"

namespace {

using namespace orvalis;
using namespace orvalis::testing;


class FilesApiTest : public ApiSuite {
 protected:
  // Runs a write straight on the test database. ASSERT_TRUE only returns from this helper, so
  // after a failed statement the calling test goes on, with the failure and the driver's detail
  // already recorded.
  static void exec(const std::string& sql, const platform::mysql::Params& params) {
    auto r = env->db.Pool()->Exec(sql, params);
    ASSERT_TRUE(r) << r.error().detail;
  }

  // Sends a GET with the given session headers; for a request without a session, client_->Get is
  // called directly.
  HttpResponse get(const std::string& target, const HeaderList& session) {
    return client_->Get(target, session);
  }

  static boost::json::value json(const HttpResponse& res) { return boost::json::parse(res.body); }

  // Collects the "id" of each element of a JSON array body, in order, so comparing against a
  // vector also checks the listing order. A body that is not an array of objects with string ids
  // throws from boost::json and shows up as a test error.
  static std::vector<std::string> ids(const HttpResponse& res) {
    std::vector<std::string> out;
    const boost::json::value list = json(res);
    for (const auto& v : list.as_array()) out.emplace_back(v.at("id").as_string());
    return out;
  }
};

TEST_F(FilesApiTest, EveryRouteNeedsASession) {
  // "x" names no file, yet the answer is still the 401, so the session check comes before any
  // lookup.
  for (const char* target :
       {"/api/files/get-drive", "/api/files/recents", "/api/files/details/x"}) {
    const auto res = client_->Get(target);
    EXPECT_EQ(res.status, 401) << target;
    EXPECT_EQ(res.body, "Not authorized\n") << target;
  }
}

TEST_F(FilesApiTest, ANewUserSeesTheDriveItsFilesAndTheirDetails) {
  const File& root = env->root;
  const User ann = env->AddUser("Ann", "Lee");
  const User bo = env->AddUser("Bo", "Ng");
  const HeaderList s = env->SignIn(ann);
  const File doc = env->AddItem(ann, root, "doc.txt");
  const File bos = env->AddItem(bo, root, "bos.txt");
  // ShareRow's fifth argument comes back as allowReshare and its fourth as expiration, as the
  // details checks below show.
  env->ShareRow(bos, ann, root.ID);  // shared by itself: listed under get-shared, not in the root
  env->ShareRow(doc, bo, root.ID, LocalDateInDays(10), true);
  exec("UPDATE file_cache SET created = 100, modified = 200 WHERE id = ?", {doc.ID});
  // Two public links on doc, one made by each user and keyed by its token. Ann's details must list
  // only hers.
  exec("INSERT INTO external_share VALUES (?, ?, ?, 1, 'h', ?, '', ?, 5, 'hi', '', 1, 0, 0, 0, 1)",
       {utils::NewID(), ann.ID, doc.ID, "tok-ann", "tok-ann"});
  exec("INSERT INTO external_share VALUES (?, ?, ?, 0, 'h', ?, '', ?, 6, '', '', 0, 0, 0, 0, 1)",
       {utils::NewID(), bo.ID, doc.ID, "tok-bo", "tok-bo"});

  const auto drives = get("/api/files/get-drive", s);
  ASSERT_EQ(drives.status, 200) << drives.body;
  const auto driveIds = ids(drives);
  EXPECT_NE(std::find(driveIds.begin(), driveIds.end(), root.ID), driveIds.end());
  // Every body checked here is JSON text followed by one newline.
  EXPECT_EQ(drives.body.back(), '\n');

  const auto listing = get("/api/files/load-files/" + root.ID, s);
  ASSERT_EQ(listing.status, 200) << listing.body;
  // Ann's root listing holds doc only. bos lives in the root and is shared with her, but shows
  // under get-shared instead.
  EXPECT_EQ(ids(listing), std::vector<std::string>{doc.ID});

  const auto shared = get("/api/files/get-shared", s);
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(ids(shared), std::vector<std::string>{bos.ID});

  const auto details = get("/api/files/details/" + doc.ID, s);
  ASSERT_EQ(details.status, 200) << details.body;
  const auto d = json(details).as_object();
  EXPECT_EQ(d.at("owner").as_string(), "Ann Lee");
  EXPECT_EQ(d.at("created").as_int64(), 100);
  EXPECT_EQ(d.at("modified").as_int64(), 200);
  // Only Bo appears among the recipients. Ann's own file carries no row naming her.
  ASSERT_EQ(d.at("sharedUsers").as_array().size(), 1u);
  const auto& recipient = d.at("sharedUsers").as_array()[0].as_object();
  EXPECT_EQ(recipient.at("id").as_string(), bo.ID);
  EXPECT_FALSE(recipient.at("owner").as_bool());
  EXPECT_TRUE(recipient.at("allowReshare").as_bool());
  EXPECT_EQ(recipient.at("expiration").as_string(), LocalDateInDays(10));
  // Only the links the caller made.
  ASSERT_EQ(d.at("sharedLinks").as_array().size(), 1u);
  const auto& link = d.at("sharedLinks").as_array()[0].as_object();
  EXPECT_EQ(link.at("id").as_string(), "tok-ann");
  EXPECT_EQ(link.at("name").as_string(), "Ann Lee");
  EXPECT_TRUE(link.at("passwordProtected").as_bool());

  // Bo's own file has no links at all, so the field is an empty array rather than missing.
  const auto none = get("/api/files/details/" + bos.ID, env->SignIn(bo));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(json(none).at("sharedLinks"), boost::json::array());

  // The drive root has no owner record, so details refuse it with 404 and this message.
  const auto rootDetails = get("/api/files/details/" + root.ID, s);
  EXPECT_EQ(rootDetails.status, 404);
  EXPECT_EQ(rootDetails.body, "Failed to retrieve owner of file\n");
}

// A folder of 1000 items, 700 own then 300 shared with the user, with metadata and favourites
// on both sides of the boundaries where its rows are cut into pieces: written as it is read,
// in chunks, it is byte for byte the text of the whole listing.
TEST_F(FilesApiTest, LongListingsStreamTheTextOfTheWholeListing) {
  const User ann = env->AddUser("Long", "Lister");
  const User bo = env->AddUser("Bo", "Sharer");
  const HeaderList s = env->SignIn(ann);
  const File folder = env->AddItem(ann, env->root, "big", true);
  // The first eight characters of the folder's ID prefix every seeded ID, so the 1000 rows and
  // their extras stay apart from rows of other tests.
  const std::string p = folder.ID.substr(0, 8);
  // Clones the folder's own row once per number in the seq_1_to_N table, with N appended by the
  // caller. Each clone gets a generated ID, the given owner and the folder's ID in the third
  // column. Names carry '<' and '>' and numbers that grow with seq.
  const std::string seedRows =
      "INSERT INTO file_cache SELECT CONCAT(?, seq), ?, id, storage, path, CONCAT('n', seq), "
      "CONCAT('item <', seq, '>'), seq, 'text/plain', 0, 0, seq, seq, 0 FROM file_cache "
      "JOIN seq_1_to_";
  // 700 children owned by Ann, then 300 by Bo, all in the one folder.
  exec(seedRows + "700 WHERE id = ?", {p + "-own-", ann.ID, folder.ID});
  exec(seedRows + "300 WHERE id = ?", {p + "-shr-", bo.ID, folder.ID});
  // One share row per Bo item, so all 300 reach Ann. The flag columns vary with seq.
  exec("INSERT INTO file_share SELECT CONCAT(?, seq), CONCAT(?, seq), ?, 'bo', 1, ?, '', seq % 2, "
       "seq % 3 = 0, 0, seq, seq FROM seq_1_to_300",
       {p + "-sh-", p + "-shr-", folder.ID, ann.ID});
  exec("INSERT INTO file_metadata (id, type, title, fields) VALUES (?, 'text', 'Tag', '{}')",
       {p + "-meta"});
  int n = 0;
  for (const std::string item :
       {"-own-1", "-own-256", "-own-257", "-own-700", "-shr-1", "-shr-300"}) {
    // "-own-256" gets two metadata entries and every other item one, so n runs to 7. Each listed
    // item also becomes one of Ann's favourites.
    for (int k = 0; k < (item == "-own-256" ? 2 : 1); ++k) {
      exec("INSERT INTO file_metadata_entries VALUES (?, ?, ?, ?, 1, 2)",
           {p + "-e" + std::to_string(++n), p + item, p + "-meta",
            "\"v" + std::to_string(n) + "\""});
    }
    exec("INSERT INTO favourites VALUES (?, ?, 'files', ?)", {p + "-f" + item, ann.ID, p + item});
  }

  // Settled statistics, so that the plan (and with it the order of the rows) stays the same.
  ASSERT_TRUE(env->db.Pool()->Query("ANALYZE TABLE file_cache, file_share"));
  // The store's own result is the reference: the route must send exactly its JSON text plus a
  // newline.
  const auto whole = env->app.Store.File->FindByParentID(folder, ann.ID);
  ASSERT_TRUE(whole) << whole.error().detail;
  ASSERT_EQ(whole->size(), 1000u);
  const auto listing = get("/api/files/load-files/" + folder.ID, s);
  ASSERT_EQ(listing.status, 200);
  // Chunked transfer shows the listing goes out as it is read, with no length known up front.
  EXPECT_EQ(listing.Header("Transfer-Encoding"), "chunked");
  // A HEAD answers the headers of the GET without running the listing.
  const auto head = client_->Send("HEAD", "/api/files/load-files/" + folder.ID, {}, s);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (const char* name : {"Content-Type", "Cache-Control", "Vary"}) {
    EXPECT_EQ(head.Header(name), listing.Header(name)) << name;
  }
  EXPECT_EQ(head.Header("Content-Type"), "text/plain; charset=utf-8");
  // Compared with == so that a mismatch prints only the size, not two bodies of a thousand
  // records.
  EXPECT_TRUE(listing.body == ToJsonText(*whole) + "\n") << listing.body.size() << " bytes";

  // A read failing on the first piece, before anything went out, is the listing's error
  // answer; on the third (two pieces are more than a chunk) or the last, the connection is
  // cut, never ended as a shorter list.
  for (const int failing : {1, 3, 8}) {
    // Counts the pieces read. The hook fails only the failing-th "listing.piece" point and lets
    // every other point pass. It is atomic because the hook may run on the server's thread.
    std::atomic<int> pieces = 0;
    faults::SetForTests([&pieces, failing](std::string_view at) {
      return at == "listing.piece" && ++pieces == failing;
    });
    // On a connection of its own: the test client would send a request again on a cut one.
    RawConn conn(env->Port());
    std::string request = "GET /api/files/load-files/" + folder.ID +
                          " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    for (const auto& [name, value] : s) request += name + ": " + value + "\r\n";
    ASSERT_TRUE(conn.Send(request + "\r\n"));
    bool closed = false;
    const std::string answer = conn.ReadAll(std::chrono::seconds(10), &closed);
    // Cleared right after reading, before any checks, so later requests run without the fault.
    faults::SetForTests({});
    // With failing = 1 nothing was sent yet, so the route can still answer with its error status.
    // For 3 and 8 the 200 header already went out.
    if (failing == 1) {
      EXPECT_EQ(StatusOf(answer), 404);
      EXPECT_TRUE(answer.ends_with("\r\n\r\nFailed to get files\n")) << answer;
    } else {
      EXPECT_EQ(StatusOf(answer), 200) << failing;
      EXPECT_TRUE(closed) << failing;
      EXPECT_LT(answer.size(), listing.body.size()) << failing;
      // The missing zero-length final chunk shows the stream was cut rather than closed as a valid
      // shorter listing.
      EXPECT_FALSE(answer.ends_with("0\r\n\r\n")) << failing << ": the end of the chunks came";
    }
  }
  // After the cut streams, the same listing comes back whole and byte for byte equal.
  const auto again = get("/api/files/load-files/" + folder.ID, s);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == listing.body)
      << again.body.size() << " bytes, not " << listing.body.size();
}

TEST_F(FilesApiTest, AccessRuleGrantsRootsOwnersAndMergedShares) {
  const File& root = env->root;
  const User owner = env->AddUser("Own", "Er");
  const User holder = env->AddUser("Hold", "Er");
  const User stranger = env->AddUser("Str", "Anger");
  const File dir = env->AddItem(owner, root, "dir", true);
  const File inside = env->AddItem(owner, dir, "inside.txt");
  const File today = env->AddItem(owner, root, "today.txt");
  const File yesterday = env->AddItem(owner, root, "yesterday.txt");
  const File twice = env->AddItem(owner, root, "twice.txt");
  // Only dir is shared, so inside stays out of reach; the cases table checks this.
  env->ShareRow(dir, holder, root.ID);
  env->ShareRow(today, holder, root.ID, LocalDateInDays(0));
  env->ShareRow(yesterday, holder, root.ID, LocalDateInDays(-1));
  // Two rows for twice under different parents. One has no expiration and its last flag set, the
  // other a date in 31 days and allowReshare. The merged grant takes both edit and reshare, and
  // the dated expiration rather than the empty one.
  env->ShareRow(twice, holder, root.ID, "", false, true);
  env->ShareRow(twice, holder, dir.ID, LocalDateInDays(31), true, false);

  // A drive root is granted to anyone, even a user with no rows.
  auto granted = HasPermission(env->app, root.ID, stranger);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->ID, root.ID);

  // Every refusal is the same 404 "File not found", whether the item is missing, expired, under an
  // unshared folder or simply not shared.
  const struct {
    const char* what;
    std::string id;
    const User* user;
    const char* refusal;  // nullptr when granted
  } cases[] = {
      {"unknown item", "no-such-id", &holder, "File not found"},
      {"share expiring today", today.ID, &holder, nullptr},
      {"share expired yesterday", yesterday.ID, &holder, "File not found"},
      {"folder share is not inherited", inside.ID, &holder, "File not found"},
      {"stranger", today.ID, &stranger, "File not found"},
  };
  // A share dated today still counts; only a date in the past refuses.
  for (const auto& c : cases) {
    auto got = HasPermission(env->app, c.id, *c.user);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(got) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message, c.refusal) << c.what;
      EXPECT_EQ(got.error().Status, 404) << c.what;
    }
  }

  auto merged = HasPermission(env->app, twice.ID, holder);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->AllowEdit);
  EXPECT_TRUE(merged->AllowReShare);
  EXPECT_FALSE(merged->AllowEditMeta);
  EXPECT_EQ(merged->Expiration, LocalDateInDays(31));

  // For the owner the grant carries no expiration and no share flags. These fields describe a
  // share, not the owner's rights.
  auto own = HasPermission(env->app, twice.ID, owner);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Expiration, "");
  EXPECT_FALSE(own->AllowEdit || own->AllowReShare || own->AllowEditMeta);
}

TEST_F(FilesApiTest, BreadcrumbWalksUpToTheFirstInvisibleFolder) {
  const File& root = env->root;
  const User ann = env->AddUser("Ann", "Lee");
  const User bo = env->AddUser("Bo", "Ng");
  const File a = env->AddItem(ann, root, "a", true);
  const File b = env->AddItem(ann, a, "b", true);
  const File c = env->AddItem(ann, b, "c", true);
  const File item = env->AddItem(ann, c, "item.txt");
  // b is shared with Bo by itself, under the root. c and item are shared under their own parents.
  // a is not shared, so Bo's breadcrumb stops at b.
  for (const File* f : {&b, &c, &item}) env->ShareRow(*f, bo, f == &b ? root.ID : f->Parent);

  EXPECT_EQ(ids(get("/api/files/get-parent/" + item.ID, env->SignIn(ann))),
            (std::vector<std::string>{item.ID, c.ID, b.ID, a.ID}));
  EXPECT_EQ(ids(get("/api/files/get-parent/" + item.ID, env->SignIn(bo))),
            (std::vector<std::string>{item.ID, c.ID, b.ID}));
  // The root's breadcrumb is an empty array, not an error.
  const auto ofRoot = get("/api/files/get-parent/" + root.ID, env->SignIn(ann));
  EXPECT_EQ(ofRoot.status, 200);
  EXPECT_EQ(ofRoot.body, "[]\n");

  // A folder moved into its own subtree: the walk ends instead of circling.
  ASSERT_TRUE(env->app.Store.File->UpdateParentID(a.ID, c.ID, root.Storage));
  EXPECT_EQ(ids(get("/api/files/get-parent/" + item.ID, env->SignIn(ann))),
            (std::vector<std::string>{item.ID, c.ID, b.ID, a.ID}));
}

TEST_F(FilesApiTest, FavouritesMarkOnceAndUnmarkQuietly) {
  const File& root = env->root;
  const User ann = env->AddUser("Ann", "Lee");
  const HeaderList s = env->SignIn(ann);
  const File doc = env->AddItem(ann, root, "doc.txt");
  const File other = env->AddItem(ann, root, "other.txt");
  const std::string mark = R"({"id":")" + doc.ID + R"(","favourite":true})";
  // Marking the same item twice answers 200 with an empty body each time and leaves one row.
  for (int i = 0; i < 2; ++i) {
    const auto res = client_->Post("/api/files/favourite", mark, s);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "");
  }
  auto rows =
      env->db.Pool()->QueryOne("SELECT COUNT(*) FROM favourites WHERE item_id = ?", {doc.ID});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Int64(0), 1);

  // Keys spelled "ID"/"Favourite" are accepted too. Unmarking an item never marked still answers
  // 200.
  const auto unmark = client_->Post(
      "/api/files/favourite", R"({"ID":")" + other.ID + R"(","Favourite":false})", s);
  EXPECT_EQ(unmark.status, 200);

  const auto favourites = get("/api/files/get-favourites", s);
  ASSERT_EQ(favourites.status, 200) << favourites.body;
  EXPECT_EQ(ids(favourites), std::vector<std::string>{doc.ID});
  // Listed favourites carry the favourite flag set.
  EXPECT_TRUE(json(favourites).as_array()[0].at("favourite").as_bool());

  // Unparseable JSON is 400 "Bad request", and an unknown item ID is 404.
  const auto malformed = client_->Post("/api/files/favourite", "{", s);
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, "Bad request\n");
  const auto foreign = client_->Post("/api/files/favourite",
                                     R"({"ID":"missing","Favourite":true})", s);
  EXPECT_EQ(foreign.status, 404);
}

TEST_F(FilesApiTest, DirectoryByPathListsOnlyWhatTheCallerMaySee) {
  const User ann = env->AddUser("Ann", "Lee");
  const User bo = env->AddUser("Bo", "Ng");
  // {path} is one segment, so only a location without "/" on a storage carrying the user's
  // storage name can match.
  File dir;
  // A File with only Storage set, enough for AddItem to place items on Ann's storage.
  dir.Storage = ann.Storage;
  const File mine = env->AddItem(ann, dir, "mine.txt");
  const File sharedNow = env->AddItem(bo, dir, "shared.txt");
  const File expiresToday = env->AddItem(bo, dir, "today.txt");
  env->AddItem(bo, dir, "private.txt");
  // Every item on Ann's storage gets the path 'inbox', so the one-segment route below can match
  // them.
  exec("UPDATE file_cache SET path = 'inbox' WHERE storage = ?", {ann.Storage});
  env->ShareRow(sharedNow, ann, "p");
  // A row expiring today, which HasPermission accepts, is still left out of this listing, as want
  // shows.
  env->ShareRow(expiresToday, ann, "p", LocalDateInDays(0));

  const auto res = get("/api/files/getfiles/inbox", env->SignIn(ann));
  ASSERT_EQ(res.status, 200) << res.body;
  auto got = ids(res);
  // Both sides are sorted, since this route's order is not checked.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{mine.ID, sharedNow.ID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // A path that matches nothing gives an empty array, not 404.
  EXPECT_EQ(get("/api/files/getfiles/elsewhere", env->SignIn(ann)).body, "[]\n");
}

TEST_F(FilesApiTest, OneRecordAndRecents) {
  const File& root = env->root;
  const User ann = env->AddUser("Ann", "Lee");
  const HeaderList s = env->SignIn(ann);
  const File doc = env->AddItem(ann, root, "doc.txt");

  const auto one = get("/api/files/getfile/" + doc.ID, s);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json(one).at("id").as_string(), doc.ID);
  // A record with no metadata has the field present as null.
  EXPECT_TRUE(json(one).at("metadata").is_null());

  const auto recents = get("/api/files/recents", s);
  ASSERT_EQ(recents.status, 200) << recents.body;
  EXPECT_EQ(ids(recents), std::vector<std::string>{doc.ID});

  // Deleting through the store makes the route answer 404 "File not found" for the same ID.
  ASSERT_TRUE(env->app.Store.File->Delete(doc.ID, doc.Storage));
  const auto gone = get("/api/files/getfile/" + doc.ID, s);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "File not found\n");
}

}  // namespace
