// The browsing routes under /api/files over real HTTP, and the access rule, on an App over a
// migrated MariaDB database and the shared test Redis. Sessions are written straight into Redis.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "api/api.h"
#include "app/app.h"
#include "store/redisstore/redis_store.h"
#include "store/sqlstore/file_store.h"
#include "store/sqlstore/role_store.h"
#include "store/sqlstore/share_store.h"
#include "store/sqlstore/user_store.h"
#include "support/http_client.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalis;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;

std::string dayOffset(int days) {
  const std::time_t t = std::time(nullptr) + days * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

struct Env {
  orvalis::testing::TempDir dir{"ov-files"};
  orvalis::testing::TestDatabase db;
  App app;
  std::shared_ptr<sqlstore::userRepository> users;
  std::shared_ptr<sqlstore::fileRepository> files;
  std::unique_ptr<platform::http::HttpServer> server;
};

std::unique_ptr<Env> env;

struct Session {
  HeaderList headers;
};

class FilesApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = std::make_unique<Env>();
    auto migrated = env->db.Migrate();
    ASSERT_TRUE(migrated) << migrated.error();

    auto auth = redisstore::NewRedisClient({orvalis::testing::RedisAddress(), "", 0},
                                           {2, std::chrono::milliseconds(10), {}});
    ASSERT_TRUE(auth) << auth.error();
    env->users = std::make_shared<sqlstore::userRepository>(env->db.Pool());
    env->files = std::make_shared<sqlstore::fileRepository>(env->db.Pool());
    env->app.Store.Auth = *auth;
    env->app.Store.User = env->users;
    env->app.Store.File = env->files;
    env->app.Store.Roles = std::make_shared<sqlstore::roleRepository>(env->db.Pool());
    env->app.Store.Share = std::make_shared<sqlstore::shareRepository>(env->db.Pool());
    env->app.ConfigStore.Config->SetDefaults();

    fs::create_directories(env->dir.path() / "dist");
    std::ofstream(env->dir.path() / "dist" / "index.html") << "<html></html>";
    env->app.Server = NewServer();
    env->app.Server.FrontendDir = (env->dir.path() / "dist").string();
    InitAPI(env->app);
    auto server = env->app.Server.Launch("127.0.0.1:0");
    ASSERT_TRUE(server) << server.error();
    env->server = std::move(*server);
  }

  static void TearDownTestSuite() { env.reset(); }

  void SetUp() override {
    ASSERT_NE(env, nullptr);
    ASSERT_NE(env->server, nullptr);
    client_ = std::make_unique<HttpClient>(env->server->Port());
  }

  void TearDown() override {
    for (const auto& k : keys_) (void)env->app.Store.Auth->Delete(k);
  }

  User addUser(const std::string& name, const std::string& lastName) {
    NewUser n;
    n.Username = orvalis::testing::UniqueName(name);
    n.Email = n.Username + "@example.org";
    n.Role = "system_user";
    n.Password = "$2b$04$unused";
    n.Name = name;
    n.LastName = lastName;
    n.ClockDisplay = "24h";
    n.Quota = "Unlimited";
    auto u = env->users->InsertUser(n);
    EXPECT_TRUE(u) << u.error().detail;
    return *u;
  }

  // A live session of the user, as sign-in would leave it in Redis.
  Session signIn(const User& u) {
    SessionDetails s;
    s.AccessToken = utils::NewUUID();
    s.UserID = u.ID;
    s.Authorized = true;
    s.CSRF = *utils::NewToken();
    s.Created = utils::Now();
    s.LastActivity = s.Created;
    s.Expires = s.Created + 30 * 86400;
    EXPECT_TRUE(env->app.Store.Auth->Set(s.AccessToken, 30, s.ToJson()));
    keys_.push_back(s.AccessToken);
    return {{{"Cookie", "OVAUTH=" + s.AccessToken}, {"X-CSRF-TOKEN", s.CSRF}}};
  }

  File add(const std::string& owner, const File& parent, const std::string& name,
           bool isFolder = false) {
    File f;
    f.Owner = owner;
    f.Parent = parent.ID;
    f.Storage = parent.Storage;
    f.Path = parent.Location();
    f.Name = name;
    f.DisplayName = name;
    if (isFolder) {
      auto id = env->files->AddFolder(owner, parent.ID, f.Storage, f.Path, 0, name, name, false);
      EXPECT_TRUE(id);
      f.ID = *id;
      f.Type = std::string(kFolderType);
      f.IsFolder = true;
    } else {
      f.ID = utils::NewID();
      f.Type = "text/plain";
      EXPECT_TRUE(env->files->AddFile(f));
    }
    return f;
  }

  File addRoot() {
    File root;
    root.ID = utils::NewID();
    root.Storage = orvalis::testing::UniqueName("node");
    root.Path = "/srv/" + root.Storage;
    root.Name = "files";
    root.DisplayName = "files";
    root.Type = std::string(kDriveType);
    EXPECT_TRUE(env->files->AddFile(root));
    return root;
  }

  static void share(const File& f, const User& with, const std::string& parent,
                    const std::string& expiration = "", bool reshare = false, bool edit = false) {
    auto r = env->db.Pool()->Exec(
        "INSERT INTO file_share VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, 0, 0, 0)",
        {utils::NewID(), f.ID, parent, "sharer", with.ID, expiration, reshare, edit});
    ASSERT_TRUE(r) << r.error().detail;
  }

  static void exec(const std::string& sql, const platform::mysql::Params& params) {
    auto r = env->db.Pool()->Exec(sql, params);
    ASSERT_TRUE(r) << r.error().detail;
  }

  HttpResponse get(const std::string& target, const Session& s) {
    return client_->Get(target, s.headers);
  }

  static boost::json::value json(const HttpResponse& res) { return boost::json::parse(res.body); }

  static std::vector<std::string> ids(const HttpResponse& res) {
    std::vector<std::string> out;
    const boost::json::value list = json(res);
    for (const auto& v : list.as_array()) out.emplace_back(v.at("id").as_string());
    return out;
  }

  std::unique_ptr<HttpClient> client_;
  std::vector<std::string> keys_;
};

TEST_F(FilesApiTest, EveryRouteNeedsASession) {
  for (const char* target :
       {"/api/files/get-drive", "/api/files/recents", "/api/files/details/x"}) {
    const auto res = client_->Get(target);
    EXPECT_EQ(res.status, 401) << target;
    EXPECT_EQ(res.body, "Not authorized\n") << target;
  }
}

TEST_F(FilesApiTest, ANewUserSeesTheDriveItsFilesAndTheirDetails) {
  const File root = addRoot();
  const User ann = addUser("Ann", "Lee");
  const User bo = addUser("Bo", "Ng");
  const Session s = signIn(ann);
  const File doc = add(ann.ID, root, "doc.txt");
  const File bos = add(bo.ID, root, "bos.txt");
  share(bos, ann, root.ID);  // shared by itself: listed under get-shared, not in the root
  share(doc, bo, root.ID, dayOffset(10), true);
  exec("UPDATE file_cache SET created = 100, modified = 200 WHERE id = ?", {doc.ID});
  exec("INSERT INTO external_share VALUES (?, ?, ?, 1, 'h', ?, '', ?, 5, 'hi', '', 1, 0, 0, 0, 1)",
       {utils::NewID(), ann.ID, doc.ID, "tok-ann", "tok-ann"});
  exec("INSERT INTO external_share VALUES (?, ?, ?, 0, 'h', ?, '', ?, 6, '', '', 0, 0, 0, 0, 1)",
       {utils::NewID(), bo.ID, doc.ID, "tok-bo", "tok-bo"});

  const auto drives = get("/api/files/get-drive", s);
  ASSERT_EQ(drives.status, 200) << drives.body;
  const auto driveIds = ids(drives);
  EXPECT_NE(std::find(driveIds.begin(), driveIds.end(), root.ID), driveIds.end());
  EXPECT_EQ(drives.body.back(), '\n');

  const auto listing = get("/api/files/load-files/" + root.ID, s);
  ASSERT_EQ(listing.status, 200) << listing.body;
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
  ASSERT_EQ(d.at("sharedUsers").as_array().size(), 1u);
  const auto& recipient = d.at("sharedUsers").as_array()[0].as_object();
  EXPECT_EQ(recipient.at("id").as_string(), bo.ID);
  EXPECT_FALSE(recipient.at("owner").as_bool());
  EXPECT_TRUE(recipient.at("allowReshare").as_bool());
  EXPECT_EQ(recipient.at("expiration").as_string(), dayOffset(10));
  // Only the links the caller made.
  ASSERT_EQ(d.at("sharedLinks").as_array().size(), 1u);
  const auto& link = d.at("sharedLinks").as_array()[0].as_object();
  EXPECT_EQ(link.at("id").as_string(), "tok-ann");
  EXPECT_EQ(link.at("name").as_string(), "Ann Lee");
  EXPECT_TRUE(link.at("passwordProtected").as_bool());

  const auto none = get("/api/files/details/" + bos.ID, signIn(bo));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(json(none).at("sharedLinks"), boost::json::array());

  const auto rootDetails = get("/api/files/details/" + root.ID, s);
  EXPECT_EQ(rootDetails.status, 404);
  EXPECT_EQ(rootDetails.body, "Failed to retrieve owner of file\n");
}

TEST_F(FilesApiTest, AccessRuleGrantsRootsOwnersAndMergedShares) {
  const File root = addRoot();
  const User owner = addUser("Own", "Er");
  const User holder = addUser("Hold", "Er");
  const User stranger = addUser("Str", "Anger");
  const File dir = add(owner.ID, root, "dir", true);
  const File inside = add(owner.ID, dir, "inside.txt");
  const File today = add(owner.ID, root, "today.txt");
  const File yesterday = add(owner.ID, root, "yesterday.txt");
  const File twice = add(owner.ID, root, "twice.txt");
  share(dir, holder, root.ID);
  share(today, holder, root.ID, dayOffset(0));
  share(yesterday, holder, root.ID, dayOffset(-1));
  share(twice, holder, root.ID, "", false, true);
  share(twice, holder, dir.ID, dayOffset(31), true, false);

  auto granted = env->app.HasPermission(root.ID, stranger);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->ID, root.ID);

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
  for (const auto& c : cases) {
    auto got = env->app.HasPermission(c.id, *c.user);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(got) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message, c.refusal) << c.what;
      EXPECT_EQ(got.error().Status, 404) << c.what;
    }
  }

  auto merged = env->app.HasPermission(twice.ID, holder);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->AllowEdit);
  EXPECT_TRUE(merged->AllowReShare);
  EXPECT_FALSE(merged->AllowEditMeta);
  EXPECT_EQ(merged->Expiration, dayOffset(31));

  auto own = env->app.HasPermission(twice.ID, owner);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Expiration, "");
  EXPECT_FALSE(own->AllowEdit || own->AllowReShare || own->AllowEditMeta);
}

TEST_F(FilesApiTest, BreadcrumbWalksUpToTheFirstInvisibleFolder) {
  const File root = addRoot();
  const User ann = addUser("Ann", "Lee");
  const User bo = addUser("Bo", "Ng");
  const File a = add(ann.ID, root, "a", true);
  const File b = add(ann.ID, a, "b", true);
  const File c = add(ann.ID, b, "c", true);
  const File item = add(ann.ID, c, "item.txt");
  for (const File* f : {&b, &c, &item}) share(*f, bo, f == &b ? root.ID : f->Parent);

  EXPECT_EQ(ids(get("/api/files/get-parent/" + item.ID, signIn(ann))),
            (std::vector<std::string>{item.ID, c.ID, b.ID, a.ID}));
  EXPECT_EQ(ids(get("/api/files/get-parent/" + item.ID, signIn(bo))),
            (std::vector<std::string>{item.ID, c.ID, b.ID}));
  const auto ofRoot = get("/api/files/get-parent/" + root.ID, signIn(ann));
  EXPECT_EQ(ofRoot.status, 200);
  EXPECT_EQ(ofRoot.body, "[]\n");

  // A folder moved into its own subtree: the walk ends instead of circling.
  ASSERT_TRUE(env->files->UpdateParentID(a.ID, c.ID, root.Storage));
  EXPECT_EQ(ids(get("/api/files/get-parent/" + item.ID, signIn(ann))),
            (std::vector<std::string>{item.ID, c.ID, b.ID, a.ID}));
}

TEST_F(FilesApiTest, FavouritesMarkOnceAndUnmarkQuietly) {
  const File root = addRoot();
  const User ann = addUser("Ann", "Lee");
  const Session s = signIn(ann);
  const File doc = add(ann.ID, root, "doc.txt");
  const File other = add(ann.ID, root, "other.txt");
  const std::string mark = R"({"id":")" + doc.ID + R"(","favourite":true})";
  for (int i = 0; i < 2; ++i) {
    const auto res = client_->Post("/api/files/favourite", mark, s.headers);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "");
  }
  auto rows =
      env->db.Pool()->QueryOne("SELECT COUNT(*) FROM favourites WHERE item_id = ?", {doc.ID});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Int64(0), 1);

  const auto unmark = client_->Post(
      "/api/files/favourite", R"({"ID":")" + other.ID + R"(","Favourite":false})", s.headers);
  EXPECT_EQ(unmark.status, 200);

  const auto favourites = get("/api/files/get-favourites", s);
  ASSERT_EQ(favourites.status, 200) << favourites.body;
  EXPECT_EQ(ids(favourites), std::vector<std::string>{doc.ID});
  EXPECT_TRUE(json(favourites).as_array()[0].at("favourite").as_bool());

  const auto malformed = client_->Post("/api/files/favourite", "{", s.headers);
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, "Bad request\n");
  const auto foreign = client_->Post("/api/files/favourite",
                                     R"({"ID":"missing","Favourite":true})", s.headers);
  EXPECT_EQ(foreign.status, 404);
}

TEST_F(FilesApiTest, DirectoryByPathListsOnlyWhatTheCallerMaySee) {
  const User ann = addUser("Ann", "Lee");
  const User bo = addUser("Bo", "Ng");
  // {path} is one segment, so only a location without "/" on a storage carrying the user's
  // storage name can match.
  File dir;
  dir.Storage = ann.Storage;
  const File mine = add(ann.ID, dir, "mine.txt");
  const File sharedNow = add(bo.ID, dir, "shared.txt");
  const File expiresToday = add(bo.ID, dir, "today.txt");
  add(bo.ID, dir, "private.txt");
  exec("UPDATE file_cache SET path = 'inbox' WHERE storage = ?", {ann.Storage});
  share(sharedNow, ann, "p");
  share(expiresToday, ann, "p", dayOffset(0));

  const auto res = get("/api/files/getfiles/inbox", signIn(ann));
  ASSERT_EQ(res.status, 200) << res.body;
  auto got = ids(res);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{mine.ID, sharedNow.ID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(get("/api/files/getfiles/elsewhere", signIn(ann)).body, "[]\n");
}

TEST_F(FilesApiTest, OneRecordAndRecents) {
  const File root = addRoot();
  const User ann = addUser("Ann", "Lee");
  const Session s = signIn(ann);
  const File doc = add(ann.ID, root, "doc.txt");

  const auto one = get("/api/files/getfile/" + doc.ID, s);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json(one).at("id").as_string(), doc.ID);
  EXPECT_TRUE(json(one).at("metadata").is_null());

  const auto recents = get("/api/files/recents", s);
  ASSERT_EQ(recents.status, 200) << recents.body;
  EXPECT_EQ(ids(recents), std::vector<std::string>{doc.ID});

  ASSERT_TRUE(env->files->Delete(doc.ID, doc.Storage));
  const auto gone = get("/api/files/getfile/" + doc.ID, s);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "File not found\n");
}

}  // namespace
