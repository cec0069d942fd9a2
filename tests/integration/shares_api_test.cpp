// Sharing with users over real HTTP: the rows, marks, notification and activity of a share,
// the refusals, re-sharing with capped rights, expiry, unsharing, permission changes with the
// recipient's links, and the project share rows of the store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "app/hub.h"
#include "store/file_store.h"
#include "store/share_store.h"
#include "store/user_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/services.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "utils/utils.h"

namespace {

using namespace std::chrono_literals;
using orvalis::File;
using orvalis::User;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpResponse;

// Holds the working-directory change for the whole suite. It is created after the server starts
// because its path comes from the server's own directory, and it is dropped in TearDownTestSuite
// after the server.
std::unique_ptr<orvalis::testing::ScopedChdir> inWorkDir;

// Builds the JSON body of the share request. Users becomes an array in the order given, and the
// defaults are an empty Expiration and all three rights false. For example, shareBody({bob.ID},
// folder.ID) asks for a plain share with no expiry, which the store writes with flags "000".
std::string shareBody(const std::vector<std::string>& users, const std::string& fileID,
                      const std::string& expiration = "", bool reshare = false, bool edit = false,
                      bool editMeta = false) {
  boost::json::array ids;
  for (const auto& u : users) ids.emplace_back(u);
  return boost::json::serialize(boost::json::object{{"Users", ids},
                                                    {"FileID", fileID},
                                                    {"Expiration", expiration},
                                                    {"AllowReshare", reshare},
                                                    {"AllowEdit", edit},
                                                    {"AllowEditMeta", editMeta}});
}

// One server is started for the whole suite. Ann is added and signed in again before every test,
// and each test adds the other users and items it needs.
class SharesApiTest : public orvalis::testing::ApiSuite {
 protected:
  static void SetUpTestSuite() {
    // Notification mails go to the test sink; templates are read from the working directory.
    ASSERT_NO_FATAL_FAILURE(StartEnv({.mailSink = true}));
    // Notification templates are read relative to the working directory, so it is moved into the
    // server's work directory once the server exists.
    inWorkDir = std::make_unique<orvalis::testing::ScopedChdir>(env->dir.path() / "work");
  }

  static void TearDownTestSuite() {
    // The server is destroyed before the working-directory holder is released, so the server is
    // stopped before the working directory is changed back.
    env.reset();
    inWorkDir.reset();
  }

  void SetUp() override {
    // Wrapped so that a fatal failure in the base setup stops the test before Ann is added.
    ASSERT_NO_FATAL_FAILURE(ApiSuite::SetUp());
    AddSignedIn(ann_, annAuth_, "Ann");
  }

  // Every share endpoint lives under /api/files, so callers pass only the rest of the path, such
  // as "/share" or "/unshare".
  HttpResponse post(const std::string& path, const std::string& body, const HeaderList& auth) {
    return client_->Post("/api/files" + path, body, auth);
  }

  // The user share rows of the items as "file|parent|share_with|expiration|reshare|edit|meta".
  static std::set<std::string> shareRows(const std::vector<File>& items) {
    // A set makes the comparison independent of the order in which the database returns rows and
    // the order of the items passed in.
    std::set<std::string> out;
    for (const File& f : items) {
      for (const auto& r : env->Rows("SELECT file_id, parent, share_with, expiration, "
                                     "allow_reshare, allow_edit, allow_edit_meta FROM file_share "
                                     "WHERE file_id = ?",
                                     {f.ID})) {
        // The three right columns are joined without separators. Rights reshare=0, edit=1, meta=0
        // become "010", which is the form row() builds.
        out.insert(r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4] + r[5] + r[6]);
      }
    }
    return out;
  }

  static bool marked(const File& f) {
    // Reads the shared mark of the item's cache row. at(0) throws if the item has no cache row, so
    // the test fails instead of reading past the result.
    return env->Rows("SELECT shared FROM file_cache WHERE id = ?", {f.ID}).at(0).at(0) == "1";
  }

  static std::size_t count(const std::string& sql, const platform::mysql::Params& params) {
    // Expects a single-cell COUNT result. std::stoul throws if that cell is not a number.
    return std::stoul(env->Rows(sql, params).at(0).at(0));
  }

  User ann_;
  HeaderList annAuth_;
};

// Builds the expected shareRows entry. The flags string is reshare, edit, meta in that order, and
// the default "000" means no rights. An empty parent is not allowed for in the test; callers
// always pass one.
std::string row(const File& f, const std::string& parent, const User& with,
                const std::string& expiration = "", const std::string& flags = "000") {
  return f.ID + "|" + parent + "|" + with.ID + "|" + expiration + "|" + flags;
}

// Mails of the sink addressed to the address, waited for up to a few seconds.
std::size_t mailsTo(const std::string& address, std::size_t atLeast) {
  // Polls the mail sink every 50ms for up to 5s. It stops as soon as at least atLeast mails are
  // there and returns the count last seen, even when the wait times out. A caller that expects
  // exactly atLeast also catches extra mails that arrived by then.
  std::size_t n = 0;
  orvalis::testing::WaitUntil(
      [&] {
        n = orvalis::testing::MailsTo(address).size();
        return n >= atLeast;
      },
      5s, 50ms);
  return n;
}

TEST_F(SharesApiTest, SharingAFolderSharesEveryItemBelowAndTellsEachRecipientOnce) {
  const User bob = env->AddUser("Bob");
  const User cy = env->AddUser("Cy");
  const File folder = env->AddItem(ann_, env->root, "plans", true);
  const File a = env->AddItem(ann_, folder, "a.txt", false, "aaa");
  const File sub = env->AddItem(ann_, folder, "sub", true);
  const File b = env->AddItem(ann_, sub, "b.txt", false, "bb");

  // Bob has a tab open: the share reaches it live.
  const HeaderList bobAuth = env->SignIn(bob);
  HeaderList wsHeaders = bobAuth;
  // The notification socket is opened with an Origin naming the server's own address and port.
  wsHeaders.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(env->Port()));
  orvalis::Hub& hub = *env->app.Server.NotificationHub;
  // The client count is taken before connecting. The wait below then holds the share back until
  // the hub has registered Bob's tab, so the live push has somewhere to go.
  const std::size_t before = hub.ClientCount();
  auto tab = orvalis::testing::WsClient::Connect(env->Port(), "/api/notifications/ws/notifications",
                                                 wsHeaders);
  ASSERT_TRUE(tab) << tab.error().text;
  orvalis::testing::WaitUntil([&] { return hub.ClientCount() != before; });

  // Shares with Bob and Cy, with no expiry and the edit right only. That is why every expected row
  // ends in "010".
  const std::string body = shareBody({bob.ID, cy.ID}, folder.ID, "", false, true);
  const HttpResponse res = post("/share", body, annAuth_);
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_FALSE(res.body.empty());
  // A successful answer has no trailing newline, unlike the error bodies in the refusal test,
  // which all end in "\n".
  EXPECT_NE(res.body.back(), '\n');
  // The SharedUsers entries follow the order of the Users array in the request: Bob first, then
  // Cy.
  const auto answer = boost::json::parse(res.body).as_object().at("SharedUsers").as_array();
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0].at("id").as_string(), bob.ID);
  EXPECT_EQ(answer[1].at("id").as_string(), cy.ID);
  EXPECT_FALSE(answer[0].at("owner").as_bool());
  EXPECT_TRUE(answer[0].at("allowEdit").as_bool());
  EXPECT_EQ(answer[1].at("email").as_string(), cy.Email);

  // The folder names the drive root; every item below names its own folder.
  const std::set<std::string> expected = {
      row(folder, env->root.ID, bob, "", "010"), row(a, folder.ID, bob, "", "010"),
      row(sub, folder.ID, bob, "", "010"),       row(b, sub.ID, bob, "", "010"),
      row(folder, env->root.ID, cy, "", "010"),  row(a, folder.ID, cy, "", "010"),
      row(sub, folder.ID, cy, "", "010"),        row(b, sub.ID, cy, "", "010")};
  // Four items times two recipients give eight rows. The folder's parent is the drive root, and
  // each item below names its own folder, so b names sub and not the shared folder.
  EXPECT_EQ(shareRows({folder, a, sub, b}), expected);
  for (const File& f : {folder, a, sub, b}) EXPECT_TRUE(marked(f)) << f.Name;
  // The initiator column holds the sharer's username here. The project share test below finds the
  // user ID in the same column.
  EXPECT_EQ(env->Rows("SELECT initiator FROM file_share WHERE file_id = ? LIMIT 1", {a.ID})[0][0],
            ann_.Username);

  // One activity row; its recipients carry the public user form only.
  const auto activity = env->Rows(
      "SELECT user_id, parent_id, parameters FROM activity WHERE type = 'file_share' AND "
      "item_id = ?",
      {folder.ID});
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0][0], ann_.ID);
  EXPECT_EQ(activity[0][1], env->root.ID);
  const auto params = boost::json::parse(activity[0][2]).as_object();
  EXPECT_EQ(params.at("name").as_string(), "plans");
  // For a folder, size is stored as the string "0" and type as "inode/directory".
  EXPECT_EQ(params.at("size").as_string(), "0");
  EXPECT_EQ(params.at("type").as_string(), "inode/directory");
  const auto& users = params.at("users").as_array();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].at("id").as_string(), bob.ID);
  EXPECT_EQ(users[1].at("id").as_string(), cy.ID);
  // The keys must match this set exactly, so any extra or missing field in a recipient's stored
  // form fails the test.
  const std::set<std::string> publicKeys = {"id",    "email",    "role",     "username",
                                            "name",  "lastname", "quota",    "photo",
                                            "timezone", "mfaActive", "deactivated_at"};
  for (const auto& u : users) {
    std::set<std::string> keys;
    for (const auto& kv : u.as_object()) keys.insert(std::string(kv.key()));
    EXPECT_EQ(keys, publicKeys);
  }

  // Each recipient is told once, live and by mail; the sharer is not told.
  const std::string noteSql =
      "SELECT COUNT(*) FROM notifications WHERE item_id = ? AND receiver = ? AND message = ?";
  for (const User& u : {bob, cy}) {
    // One notification per recipient for the shared folder. None is written for the three items
    // below it.
    EXPECT_EQ(count(noteSql, {folder.ID, u.ID, "shared plans with you"}), 1u) << u.Name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE receiver = ?", {ann_.ID}), 0u);
  // Waits up to five seconds for the first frame on Bob's tab. The frame must be a message that
  // carries the share text.
  const auto pushed = (*tab)->Next(5s);
  ASSERT_EQ(pushed.kind, orvalis::testing::WsEvent::Kind::Message) << pushed.text;
  EXPECT_NE(pushed.text.find("shared plans with you"), std::string::npos) << pushed.text;
  // Exactly one mail reaches Bob, even though four items were shared with him.
  EXPECT_EQ(mailsTo(bob.Email, 1), 1u);

  // The folder shows in Bob's shared view; the items below it do not.
  const HttpResponse shared = client_->Get("/api/files/get-shared", bobAuth);
  ASSERT_EQ(shared.status, 200) << shared.body;
  const auto list = boost::json::parse(shared.body).as_array();
  // Only the top shared folder is listed; a, sub and b, which were shared through it, are not.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("id").as_string(), folder.ID);

  // Sharing again adds no row.
  ASSERT_EQ(post("/share", body, annAuth_).status, 200);
  EXPECT_EQ(shareRows({folder, a, sub, b}), expected);
}

TEST_F(SharesApiTest, RefusalsAnswerTheirMessageAndWriteNothing) {
  const User bob = env->AddUser("Bob");
  const User gone = env->AddUser("Gone");
  // Bob is a valid recipient in the cases below, so only the deactivated user makes those requests
  // fail.
  ASSERT_TRUE(env->app.Store.User->DeactivateUser(gone.ID, 0));
  const User viewer = env->AddUser("Viewer");
  const File folder = env->AddItem(ann_, env->root, "box", true);
  const File inside = env->AddItem(ann_, folder, "in.txt", false, "x");
  // Gives the viewer a row on the folder with every right off. That row makes the "no re-share
  // right" case reach the rights check instead of failing as an unknown item.
  env->ShareRow(folder, viewer, env->root.ID);  // no re-share right
  const HeaderList viewerAuth = env->SignIn(viewer);

  struct Case {
    std::string name;
    std::string body;
    HeaderList auth;
    int status;
    std::string answer;
  };
  // Every case would share the folder or the root. "no recipients" answers 304 with an empty body.
  // In "unknown recipient" and "deactivated recipient", Bob is valid and named first, yet no row
  // is written for him.
  const std::vector<Case> cases = {
      {"no session", shareBody({bob.ID}, folder.ID), {}, 401, "Not authorized\n"},
      {"malformed body", "{\"Users\": 3}", annAuth_, 400, "Bad request\n"},
      {"no recipients", shareBody({}, folder.ID), annAuth_, 304, ""},
      {"unknown item", shareBody({bob.ID}, "nope"), annAuth_, 404, "File not found\n"},
      {"unknown recipient", shareBody({bob.ID, "nobody"}, folder.ID), annAuth_, 404,
       "Not found\n"},
      {"deactivated recipient", shareBody({bob.ID, gone.ID}, folder.ID), annAuth_, 403,
       "This user is deactivated\n"},
      {"no re-share right", shareBody({bob.ID}, folder.ID), viewerAuth, 403,
       "You can't share this file\n"},
      {"drive root", shareBody({bob.ID}, env->root.ID), annAuth_, 403,
       "You can't share this file\n"},
  };
  // EXPECT is used instead of ASSERT so that every case runs and reports even after one fails.
  for (const Case& c : cases) {
    const HttpResponse res = post("/share", c.body, c.auth);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  // Only the viewer's own row exists; nothing was marked or logged.
  EXPECT_EQ(shareRows({folder, inside}), std::set<std::string>{row(folder, env->root.ID, viewer)});
  EXPECT_FALSE(marked(inside));
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE item_id = ?", {folder.ID}), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE item_id = ?", {folder.ID}), 0u);
}

TEST_F(SharesApiTest, RecipientsNamedManyTimesCountOnceUpToTheCap) {
  const User bob = env->AddUser("Bob");
  const User cy = env->AddUser("Cy");
  const File folder = env->AddItem(ann_, env->root, "many", true);
  std::vector<File> items{folder};
  // The folder plus 20 files gives 21 items. Each successful share therefore writes 21 rows per
  // recipient.
  for (int i = 0; i < 20; ++i) {
    items.push_back(env->AddItem(ann_, folder, "f" + std::to_string(i) + ".txt", false, "x"));
  }

  // Bob named 10000 times and Cy once between: one row per item and recipient, each
  // recipient once in the answer, in the order first named.
  std::vector<std::string> named(10000, bob.ID);
  // With Cy in the middle of 10000 copies of Bob, the answer must still list Bob first, because he
  // was named first.
  named[5000] = cy.ID;
  const HttpResponse res = post("/share", shareBody(named, folder.ID), annAuth_);
  ASSERT_EQ(res.status, 200) << res.body;
  const boost::json::array answer =
      boost::json::parse(res.body).as_object().at("SharedUsers").as_array();
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0].as_object().at("id").as_string(), bob.ID);
  EXPECT_EQ(answer[1].as_object().at("id").as_string(), cy.ID);
  // The count is 21 items times 2 recipients, which is 42 rows.
  EXPECT_EQ(shareRows(items).size(), 2 * items.size());

  // The cap counts distinct users: at it the request goes through, past it nothing is written.
  const File file = env->AddItem(ann_, env->root, "capped.txt", false, "x");
  // The limit is changed on the live app. It is put back right after the second request, before
  // any check runs, so later tests see the original value even when a check here fails.
  const auto cap = env->app.Limits.ShareMaxUsers;
  env->app.Limits.ShareMaxUsers = 2;
  // {Bob, Cy, Bob} names two distinct users, which equals the cap of 2, so the share succeeds.
  const HttpResponse atCap = post("/share", shareBody({bob.ID, cy.ID, bob.ID}, file.ID), annAuth_);
  EXPECT_EQ(atCap.status, 200) << atCap.body;
  const File other = env->AddItem(ann_, env->root, "over.txt", false, "x");
  // {Bob, Cy, Ann} names three distinct users, one over the cap. Ann, the sharer herself, still
  // counts toward the cap.
  const HttpResponse over = post("/share", shareBody({bob.ID, cy.ID, ann_.ID}, other.ID), annAuth_);
  env->app.Limits.ShareMaxUsers = cap;
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "Bad request\n");
  EXPECT_TRUE(shareRows({other}).empty());
}

TEST_F(SharesApiTest, AReSharerPassesOnAtMostItsOwnRights) {
  const User bob = env->AddUser("Bob");
  const File doc = env->AddItem(ann_, env->root, "doc.txt", false, "d");
  // Bob's own share of the item expires on 2999-01-01 and allows re-sharing and editing but not
  // meta edits. Every re-share he makes is capped by it.
  env->ShareRow(doc, bob, env->root.ID, "2999-01-01", /*reshare=*/true, /*edit=*/true);
  const HeaderList bobAuth = env->SignIn(bob);

  struct Case {
    std::string asked;
    std::string granted;
  };
  // An empty expiry takes Bob's 2999-01-01. A later expiry is cut down to 2999-01-01. An earlier
  // one, 2998-06-01, is kept as asked.
  const std::vector<Case> expiries = {
      {"", "2999-01-01"}, {"3000-01-01", "2999-01-01"}, {"2998-06-01", "2998-06-01"}};
  for (const Case& c : expiries) {
    // A new recipient each round keeps the row query below to the one row written in that round.
    const User to = env->AddUser("To");
    const HttpResponse res = post("/share", shareBody({to.ID}, doc.ID, c.asked, true, true, true),
                                  bobAuth);
    ASSERT_EQ(res.status, 200) << res.body;
    const auto entry = boost::json::parse(res.body).at("SharedUsers").at(0);
    EXPECT_EQ(entry.at("expiration").as_string(), c.granted) << c.asked;
    // Meta edits were asked for but are refused, because Bob holds no meta-edit right himself.
    EXPECT_FALSE(entry.at("allowEditMeta").as_bool());
    const auto r = env->Rows(
        "SELECT expiration, allow_reshare, allow_edit, allow_edit_meta, initiator FROM file_share "
        "WHERE file_id = ? AND share_with = ?",
        {doc.ID, to.ID});
    ASSERT_EQ(r.size(), 1u) << c.asked;
    // The stored row keeps the granted expiry, re-share and edit on, meta off, and Bob's username
    // as initiator.
    EXPECT_EQ(r[0], (std::vector<std::string>{c.granted, "1", "1", "0", bob.Username}));
  }
}

TEST_F(SharesApiTest, AShareEndingTodayLeavesTheSharedViewButStillOpens) {
  const User bob = env->AddUser("Bob");
  const File today = env->AddItem(ann_, env->root, "today.txt", false, "t");
  const File later = env->AddItem(ann_, env->root, "later.txt", false, "l");
  // The first share expires on the current date. The second share ends far in the future and
  // serves as a control.
  ASSERT_EQ(post("/share", shareBody({bob.ID}, today.ID, orvalis::utils::GetCurrentDate()),
                 annAuth_)
                .status,
            200);
  ASSERT_EQ(post("/share", shareBody({bob.ID}, later.ID, "2999-01-01"), annAuth_).status, 200);
  const HeaderList bobAuth = env->SignIn(bob);

  const auto list = boost::json::parse(client_->Get("/api/files/get-shared", bobAuth).body);
  // Only the later share is listed. The share ending today is left out of the shared view.
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.at(0).at("id").as_string(), later.ID);
  const HttpResponse opened = client_->Get("/api/files/getfile/" + today.ID, bobAuth);
  // The share ending today still opens.
  EXPECT_EQ(opened.status, 200) << opened.body;
}

TEST_F(SharesApiTest, UnsharingRemovesTheRecipientAndClearsMarksNothingElseHolds) {
  const User bob = env->AddUser("Bob");
  const User cy = env->AddUser("Cy");
  const File folder = env->AddItem(ann_, env->root, "team", true);
  const File x = env->AddItem(ann_, folder, "x.txt", false, "x");
  ASSERT_EQ(post("/share", shareBody({bob.ID, cy.ID}, folder.ID), annAuth_).status, 200);
  // Every unshare here is sent as Ann, naming the item as File and the recipient as ID.
  const auto unshare = [&](const File& f, const User& u) {
    return post("/unshare", R"({"File":")" + f.ID + R"(","ID":")" + u.ID + R"("})", annAuth_);
  };

  const HttpResponse first = unshare(folder, bob);
  EXPECT_EQ(first.status, 200);
  // The success body is the bare word "success" with no newline.
  EXPECT_EQ(first.body, "success");
  EXPECT_EQ(shareRows({folder, x}), (std::set<std::string>{row(folder, env->root.ID, cy),
                                                             row(x, folder.ID, cy)}));
  // Removing Bob leaves Cy's rows, so both marks stay set. They clear only once no share row holds
  // the items.
  EXPECT_TRUE(marked(folder));  // Cy still holds it
  EXPECT_TRUE(marked(x));
  ASSERT_EQ(unshare(folder, cy).status, 200);
  EXPECT_TRUE(shareRows({folder, x}).empty());
  EXPECT_FALSE(marked(folder));
  EXPECT_FALSE(marked(x));

  // A folder never shared with Bob, holding an item that is: the item's share goes and so does
  // its mark, while the folder's mark is left alone.
  const File other = env->AddItem(ann_, env->root, "other", true);
  const File y = env->AddItem(ann_, other, "y.txt", false, "y");
  ASSERT_EQ(post("/share", shareBody({bob.ID}, y.ID), annAuth_).status, 200);
  ASSERT_TRUE(marked(y));
  const HttpResponse below = unshare(other, bob);
  EXPECT_EQ(below.status, 200);
  EXPECT_EQ(below.body, "success");
  EXPECT_TRUE(shareRows({y}).empty());
  EXPECT_FALSE(marked(y));

  // Someone with no share of the item cannot reach it at all.
  const HttpResponse stranger =
      post("/unshare", R"({"File":")" + folder.ID + R"(","ID":")" + bob.ID + R"("})",
           env->SignIn(cy));
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body, "File not found\n");
}

TEST_F(SharesApiTest, PermissionChangesTouchTheItemRowAndTheRecipientsLinksOnIt) {
  const User bob = env->AddUser("Bob");
  const User eve = env->AddUser("Eve");
  const File folder = env->AddItem(ann_, env->root, "shared", true);
  const File x = env->AddItem(ann_, folder, "x.txt", false, "x");
  const File bobsOwn = env->AddItem(bob, env->root, "mine.txt", false, "m");
  // Bob gets the re-share right only, with no expiry, so his rows start with flags "100".
  ASSERT_EQ(post("/share", shareBody({bob.ID}, folder.ID, "", true), annAuth_).status, 200);

  // Links: Bob's on the folder, on an item inside it and on a file of his own; Eve's on the
  // folder (she holds no share of it).
  auto& links = *env->app.Store.Share;
  // Creates a link with a fixed password string on the item for the owner. The new token must come
  // back as the link's ID.
  const auto link = [&](const User& owner, const File& f) {
    orvalis::Request req;
    req.Item = f.ID;
    req.Password = "$2b$04$hash";
    const std::string token = *orvalis::utils::NewToken();
    auto made = links.NewShare(owner.ID, token, req);
    EXPECT_TRUE(made) << made.error().detail;
    EXPECT_EQ(made->ID, token);
  };
  link(bob, folder);
  link(bob, x);
  link(bob, bobsOwn);
  link(eve, folder);
  // Counts the owner's links on the item that FindUserLinksForFile returns. A store failure is
  // recorded and counted as zero.
  const auto active = [&](const User& owner, const File& f) {
    auto found = links.FindUserLinksForFile(owner.ID, f.ID);
    EXPECT_TRUE(found);
    return found ? found->size() : 0u;
  };
  // Every update keeps edit on and sets the expiry to 2999-01-01. Only the re-share flag changes
  // between calls.
  const auto update = [&](const User& u, bool reshare, const HeaderList& auth) {
    const std::string body = R"({"id":")" + u.ID + R"(","fileid":")" + folder.ID +
                             R"(","allowreshare":)" + (reshare ? "true" : "false") +
                             R"(,"allowedit":true,"expiration":"2999-01-01"})";
    return post("/share/update", body, auth);
  };

  // As Ann, turns Bob's re-share right off. The answer is 200 with an empty body.
  const HttpResponse off = update(bob, false, annAuth_);
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "");
  // The rows the folder's share gave below take the new rights with it.
  EXPECT_EQ(shareRows({folder, x}),
            (std::set<std::string>{row(folder, env->root.ID, bob, "2999-01-01", "010"),
                                   row(x, folder.ID, bob, "2999-01-01", "010")}));
  // Taking away re-share turns off Bob's links on the folder and on the item inside it. His link
  // on his own file is untouched.
  EXPECT_EQ(active(bob, folder), 0u);
  EXPECT_EQ(active(bob, x), 0u);
  EXPECT_EQ(active(bob, bobsOwn), 1u);
  auto all = links.FindByID(folder.ID);  // inactive links are still listed here
  ASSERT_TRUE(all);
  // Two links are listed for the folder: Bob's, now inactive, and Eve's.
  EXPECT_EQ(all->size(), 2u);

  // Giving re-share back turns both of Bob's links on again.
  ASSERT_EQ(update(bob, true, annAuth_).status, 200);
  EXPECT_EQ(active(bob, folder), 1u);
  EXPECT_EQ(active(bob, x), 1u);

  ASSERT_EQ(update(eve, false, annAuth_).status, 200);
  // Eve holds no share of the folder, so an update naming her leaves her link active.
  EXPECT_EQ(active(eve, folder), 1u);

  // Bob signed in as himself cannot change his own share's rights. Only the sharer can.
  const HttpResponse notOwner = update(bob, true, env->SignIn(bob));
  EXPECT_EQ(notOwner.status, 400);
  EXPECT_EQ(notOwner.body, "You are not allowed to change share permissions\n");
}

TEST_F(SharesApiTest, ProjectSharesWriteTheTemplateAndOneRowPerOtherMember) {
  auto& files = *env->app.Store.File;
  const File doc = env->AddItem(ann_, env->root, "task.txt", false, "t");
  // The member list includes Ann, who is making the share, and two IDs that belong to no real user
  // account.
  const std::vector<orvalis::ProjectMember> members = {
      {"m1", ann_.ID, "p1", "owner", 1}, {"m2", "bob-id", "p1", "member", 2},
      {"m3", "cy-id", "p1", "member", 3}};
  // No row is written for Ann. Each other member gets a row with the project as parent, and one
  // more row shares the item with the project itself, with parent "0".
  ASSERT_TRUE(files.NewFileShareFromProject(doc.ID, "", ann_.ID, members, "p1", "t1"));
  const auto rows = env->Rows(
      "SELECT parent, initiator, share_type, share_with, expiration, allow_reshare FROM "
      "file_share WHERE file_id = ? ORDER BY share_with",
      {doc.ID});
  // Ordering by share_with sorts "bob-id" and "cy-id" before "p1". The initiator column here holds
  // Ann's ID, not her username. Every row has share_type 3, no expiry and no re-share right.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"p1", ann_.ID, "3", "bob-id", "", "0"},
                                                          {"p1", ann_.ID, "3", "cy-id", "", "0"},
                                                          {"0", ann_.ID, "3", "p1", "", "0"}}));
  // Removing the project share deletes every row it wrote for the item, member rows and the
  // project row alike.
  ASSERT_TRUE(files.DeleteShareFromProject(doc.ID, "p1", "t1"));
  EXPECT_TRUE(shareRows({doc}).empty());
}

}  // namespace
