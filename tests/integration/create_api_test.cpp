// Creating folders and blank documents over real HTTP: what a new item is, what it inherits from
// its folder (user shares, public links), the quota test and the refusals.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdint>
#include <fstream>
#include <filesystem>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "store/file_store.h"
#include "store/share_store.h"
#include "support/api_env.h"
#include "support/dates.h"
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalis;
using namespace orvalis::testing;

// 2^30 bytes, that is 1,073,741,824.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr const char* kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Built once in SetUpTestSuite and shared by every test of the suite.
std::unique_ptr<ApiEnv> env;
// Held for the whole suite, so relative "templates/..." paths resolve inside the environment's
// work directory.
std::unique_ptr<orvalis::testing::ScopedChdir> workDir;

std::string folderBody(const std::string& name, const std::string& parent) {
  // The folder route reads "Name" and "Id". The document route below reads "DocName", "Extension",
  // "Type" and "ID", with different capitals.
  return boost::json::serialize(boost::json::object{{"Name", name}, {"Id", parent}});
}

std::string docBody(const std::string& docName, const std::string& ext, const std::string& type,
                    const std::string& parent) {
  return boost::json::serialize(boost::json::object{
      {"DocName", docName}, {"Extension", ext}, {"Type", type}, {"ID", parent}});
}

// The objects on the local node, to prove that nothing was left behind.
std::set<std::string> nodeObjects() {
  // Only regular files count. The users' subdirectories on the node are left out.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(env->nodeDir)) {
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  }
  return names;
}

class CreateApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = ApiEnv::Start({.secondLocalNode = true});  // the second one may become a full disk
    ASSERT_NE(env, nullptr);
    doRolePermissionsMigration(env->app);  // the built-in roles grant create_files
    // New documents are read from "templates/..." of the working directory.
    workDir = std::make_unique<orvalis::testing::ScopedChdir>(env->dir.path() / "work");
  }

  // The working directory is left before the environment that holds it is torn down.
  static void TearDownTestSuite() {
    workDir.reset();
    env.reset();
  }

  void SetUp() override {
    ASSERT_NE(env, nullptr);
    // Each test gets a new client on the environment's port.
    client_ = std::make_unique<HttpClient>(env->Port());
  }

  HttpResponse post(const std::string& route, const std::string& body, const User& as) {
    // Signs the user in again on every request and sends the resulting headers.
    return client_->Post("/api/files/" + route, body, env->SignIn(as));
  }

  // Posts and returns the new record, failing the test on anything but 200.
  File create(const std::string& route, const std::string& body, const User& as) {
    const auto res = post(route, body, as);
    EXPECT_EQ(res.status, 200) << route << ": " << res.body;
    // On any answer but 200, an empty File comes back, so the test goes on and fails on its
    // fields.
    if (res.status != 200) return {};
    // The record is read back from the store, so the fields checked are what was actually saved,
    // not what the answer said.
    const std::string id(boost::json::parse(res.body).at("id").as_string());
    auto stored = env->app.Store.File->Find(id);
    EXPECT_TRUE(stored && *stored) << id;
    return stored && *stored ? **stored : File{};
  }

  // The user share rows of an item: share_with -> "parent|initiator|expiration|flags".
  static std::map<std::string, std::string> shareRows(const std::string& fileID) {
    // Only rows with share_type 1, the shares with users, are read. They are keyed by the user
    // they go to.
    std::map<std::string, std::string> out;
    for (const auto& r : env->Rows(
             "SELECT share_with, parent, initiator, expiration, allow_reshare, allow_edit, "
             "allow_edit_meta FROM file_share WHERE file_id = ? AND share_type = 1",
             {fileID})) {
      // The three flags are joined without a separator. For example, reshare 1, edit 1 and
      // edit-meta 0 give "110". An empty expiration shows as "||".
      out[r[0]] = r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4] + r[5] + r[6];
    }
    return out;
  }

  // Makes the used space of the drive exactly `bytes` with one filler row; its ID.
  // A user holding `bytes` in a file two folders down, where a test of the root's direct
  // children would not see it.
  static User userHolding(std::int64_t bytes, const std::string& quota) {
    // The quota string is passed as given; the quota test below shows how each one is read.
    const User u = env->AddUser("Quota", "Tester", "system_user", quota);
    const File deep = env->AddItem(u, env->AddItem(u, env->root, "a", true), "b", true);
    File f = env->AddItem(u, deep, "filler.bin");
    // Only the record's size changes; no bytes are written. That is enough for a quota that counts
    // recorded sizes.
    f.Size = bytes;
    EXPECT_TRUE(env->app.Store.File->UpdateFile(f));
    return u;
  }

  std::unique_ptr<HttpClient> client_;
};

TEST_F(CreateApiTest, ASignedInUserCreatesAFolderAndDocumentsInTheDrive) {
  const User ann = env->AddUser("Ann");
  const File folder = create("create-folder", folderBody("Reports", env->root.ID), ann);
  EXPECT_TRUE(folder.IsFolder);
  EXPECT_EQ(folder.Type, kFolderType);
  EXPECT_EQ(folder.Owner, ann.ID);
  EXPECT_EQ(folder.DisplayName, "Reports");
  // A folder made in the drive root lies in the creator's own "files" directory on the node.
  EXPECT_EQ(folder.Path, env->nodeDir + "/" + ann.Username + "/files");
  EXPECT_TRUE(shareRows(folder.ID).empty()) << "a drive root shares with nobody";

  struct Case {
    std::string type, ext, templ;
  };
  // Each type must yield a copy of its template from the working directory's "templates" folder.
  for (const Case& c : std::vector<Case>{
           {kXlsx, "xlsx", "excel.xlsx"},
           {"text/plain", "txt", "text.txt"},
           {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx",
            "word.docx"},
           {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx",
            "powerpoint.pptx"}}) {
    const File doc = create("create-document", docBody("Budget", c.ext, c.type, folder.ID), ann);
    const std::string blank = orvalis::testing::ReadFile(fs::path("templates") / c.templ);
    EXPECT_EQ(doc.DisplayName, "Budget." + c.ext);
    EXPECT_EQ(doc.Name, "Budget." + c.ext);
    EXPECT_EQ(doc.Type, c.type);
    EXPECT_EQ(doc.Path, folder.Location());
    EXPECT_EQ(doc.Parent, folder.ID);
    EXPECT_EQ(doc.Size, static_cast<std::int64_t>(blank.size())) << c.templ;
    // The object is named by the document's ID in the node directory and must match the template
    // byte for byte.
    EXPECT_EQ(orvalis::testing::ReadFile(fs::path(env->nodeDir) / doc.ID), blank) << c.templ;
    const auto events = env->Rows(
        "SELECT type, user_id, parent_id, parameters FROM activity WHERE item_id = ?", {doc.ID});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0][0], "file_create");
    EXPECT_EQ(events[0][1], ann.ID);
    EXPECT_EQ(events[0][2], folder.ID);
    // The parameters are compared as parsed JSON, so key order does not matter.
    EXPECT_EQ(boost::json::parse(events[0][3]),
              (boost::json::object{{"name", doc.DisplayName}, {"type", c.type}}));
  }
}

TEST_F(CreateApiTest, ANewChildOfASharedFolderReachesTheFolderUsersAndItsOwner) {
  const User owner = env->AddUser("Olga");
  const User bob = env->AddUser("Bob");
  const User cy = env->AddUser("Cy");
  const File shared = env->AddItem(owner, env->root, "Team", true);
  // A local date 31 days ahead, used as the first user's expiration.
  const std::string expiry = LocalDateInDays(31);
  // The first user may reshare and edit, and his share expires. The second gets the defaults of
  // ShareRow.
  env->ShareRow(shared, bob, env->root.ID, expiry, /*reshare=*/true, /*edit=*/true);
  env->ShareRow(shared, cy, env->root.ID);

  // Bob creates inside Olga's folder: each user of it keeps his own right on the folder, never
  // Bob's, granted by whoever granted it on the folder; the owner gets a plain row.
  const File doc = create("create-document", docBody("Plan", "txt", "text/plain", shared.ID), bob);
  const File sub = create("create-folder", folderBody("Drafts", shared.ID), bob);
  for (const File& item : {doc, sub}) {
    // Both new items, the document and the folder, must have the same two rows. Each row points to
    // the shared folder as its parent and carries no expiration and no flags.
    EXPECT_EQ(shareRows(item.ID), (std::map<std::string, std::string>{
                                      {owner.ID, shared.ID + "|" + bob.Username + "||000"},
                                      {cy.ID, shared.ID + "|" + owner.Username + "||000"}}))
        << item.DisplayName;
  }

  // The owner creating in the folder shares with every user of it, each with his own right.
  const File own = create("create-folder", folderBody("Archive", shared.ID), owner);
  const std::string none = shared.ID + "|" + owner.Username + "||000";
  // The owner creates this time, so the first user's row keeps his own expiry and flags 110:
  // reshare and edit, without edit-meta.
  EXPECT_EQ(shareRows(own.ID),
            (std::map<std::string, std::string>{
                {bob.ID, shared.ID + "|" + owner.Username + "|" + expiry + "|110"},
                {cy.ID, none}}));

  // Everyone who now shares the document is told, the creator excepted.
  const auto told = env->Rows(
      "SELECT receiver, message FROM notifications WHERE item_id = ? ORDER BY receiver", {doc.ID});
  std::map<std::string, std::string> byReceiver;
  for (const auto& r : told) byReceiver[r[0]] = r[1];
  EXPECT_EQ(byReceiver, (std::map<std::string, std::string>{{owner.ID, "created Plan.txt"},
                                                            {cy.ID, "created Plan.txt"}}));
}

TEST_F(CreateApiTest, ANewChildGetsFreshCopiesOfTheFolderActiveLinks) {
  const User ann = env->AddUser("Ann");
  const File folder = env->AddItem(ann, env->root, "Public", true);
  Request link;
  link.Item = folder.ID;
  // The password is stored as given and compared verbatim in the copied link.
  link.Password = "$2b$04$abcdefghijklmnopqrstuuvwxyzabcdefghijklmnopqrstuvwxyz";
  link.PasswordProtected = true;
  link.Message = "hello";
  link.AllowDownload = true;
  const std::string liveToken = *utils::NewToken();
  const std::string offToken = *utils::NewToken();
  ASSERT_TRUE(env->app.Store.Share->NewShare(ann.ID, liveToken, link));
  ASSERT_TRUE(env->app.Store.Share->NewShare(ann.ID, offToken, link));
  // The second link is turned off through raw SQL, so it must not be copied.
  ASSERT_TRUE(env->db.Pool()->Exec(
      "UPDATE external_share SET active = FALSE WHERE share_token = ?", {offToken}));

  const File doc = create("create-document", docBody("Note", "txt", "text/plain", folder.ID), ann);
  const auto links = env->Rows(
      "SELECT owner, password_protected, password, source, parent, share_token, message, "
      "allow_download, allow_upload, active FROM external_share WHERE file_id = ?",
      {doc.ID});
  ASSERT_EQ(links.size(), 1u) << "only the active link is copied";
  const auto& l = links[0];
  EXPECT_EQ(l[0], ann.ID);
  EXPECT_EQ(l[1], "1");
  EXPECT_EQ(l[2], link.Password);
  EXPECT_EQ(l[3], liveToken);
  EXPECT_EQ(l[4], folder.ID);
  // The copy has a new 40-character token, and its "source" points to the folder's live token.
  EXPECT_EQ(l[5].size(), 40u);
  EXPECT_NE(l[5], liveToken);
  EXPECT_EQ(l[6], "hello");
  // Download 1, upload 0 and active 1, in that order.
  EXPECT_EQ(l[7] + l[8] + l[9], "101");
}

// The quota is measured against the user's own bytes at any depth; what others keep in the
// drive takes nothing from it.
TEST_F(CreateApiTest, TheQuotaCountsTheUsersOwnBytesInWholeGibibytes) {
  const User other = env->AddUser("Other");
  File others = env->AddItem(other, env->root, "others.bin");
  // 50 GiB owned by someone else in the same drive; none of it counts against the users below.
  others.Size = 50 * kGiB;
  ASSERT_TRUE(env->app.Store.File->UpdateFile(others));
  struct Case {
    std::string quota;
    int status;
  };
  // Each user holds exactly 1 GiB. "1 GB" counts as one whole GiB, so it is already used up: 507.
  // An empty or number-less quota also refuses. "2 GB", "10GB" without a space, and "Unlimited"
  // let the create through.
  for (const Case& c : std::vector<Case>{{"1 GB", 507}, {"", 507}, {"GB", 507},
                                          {"2 GB", 200}, {"10GB", 200}, {"Unlimited", 200}}) {
    const User u = userHolding(kGiB, c.quota);
    const auto res = post("create-folder", folderBody("Q", env->root.ID), u);
    EXPECT_EQ(res.status, c.status) << "quota '" << c.quota << "': " << res.body;
    if (c.status == 507) {
      EXPECT_EQ(res.body, "No space left\n");
    }
  }
  // Nothing is held under a 1 GB quota, so even the smallest quota admits a new folder.
  const User roomy = env->AddUser("Roomy", "Tester", "system_user", "1 GB");
  EXPECT_EQ(post("create-folder", folderBody("Q", env->root.ID), roomy).status, 200);

  // A document that does not fit leaves neither an object nor a record behind.
  const User full = userHolding(kGiB, "1 GB");
  const auto before = nodeObjects();
  const auto res = post("create-document", docBody("Big", "xlsx", kXlsx, env->root.ID), full);
  EXPECT_EQ(res.status, 507) << res.body;
  EXPECT_EQ(nodeObjects(), before);
  EXPECT_TRUE(
      env->Rows("SELECT id FROM file_cache WHERE owner = ? AND name = 'Big.xlsx'", {full.ID})
          .empty());
  // Removes the 50 GiB row so it does not weigh on later tests.
  EXPECT_TRUE(env->db.Pool()->Exec("DELETE FROM file_cache WHERE id = ?", {others.ID}));
}

// A name longer than the column is refused before anything is written: no object is left.
TEST_F(CreateApiTest, AFailedDocumentLeavesNoObjectBehind) {
  const User ann = env->AddUser("Ann");
  const auto before = nodeObjects();
  // A name of 1100 characters, longer than the column.
  const auto res = post("create-document",
                        docBody(std::string(1100, 'n'), "txt", "text/plain", env->root.ID), ann);
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.body, "Bad request\n");
  EXPECT_EQ(nodeObjects(), before);
}

// A small tmpfs over a directory, filled up, unmounted however the test ends.
class FullDisk {
 public:
  explicit FullDisk(std::string dir) : dir_(std::move(dir)) {
    // Needs the right to mount. Without it, Mounted() is false and the test skips.
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k") == 0;
    if (!mounted_) return;
    std::ofstream filler(dir_ + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes up to 1024 blocks of 4 KiB, 4 MiB in all, and stops at the first failed write. The
    // 256 KiB tmpfs is therefore filled up.
    for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }
  ~FullDisk() {
    // A lazy detach unmounts even while something still holds the directory open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A document written to a node whose disk is full: 507 "No space left", no record, and no
// partial object on the node.
TEST_F(CreateApiTest, AFullDiskAnswersNoSpaceLeftAndLeavesNothing) {
  ASSERT_TRUE(env->local2Root);
  FullDisk disk(env->node2Dir);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const User ann = env->AddUser("Ann");
  const auto res =
      post("create-document", docBody("Budget", "xlsx", kXlsx, env->local2Root->ID), ann);
  EXPECT_EQ(res.status, 507);
  EXPECT_EQ(res.body, "No space left\n");
  EXPECT_TRUE(
      env->Rows("SELECT id FROM file_cache WHERE parent = ?", {env->local2Root->ID}).empty());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(env->node2Dir)) {
    left.insert(e.path().filename().string());
  }
  // Only the filler remains, so no partial object of the document was left behind.
  EXPECT_EQ(left, std::set<std::string>{"filler"});
}

TEST_F(CreateApiTest, RefusalsWriteNothing) {
  const User ann = env->AddUser("Ann");
  const User stranger = env->AddUser("Stranger");
  // The role name does not exist, so this user has no create_files right.
  const User guest = env->AddUser("Guest", "Tester", "no_such_role");
  const File folder = env->AddItem(ann, env->root, "Mine", true);
  const File file = env->AddItem(ann, folder, "a.txt", false, "abc");

  struct Case {
    std::string what, route, body;
    const User* as;
    int status;
    std::string message;
  };
  const std::string xlsx = kXlsx;
  // Each refusal gives its expected status and message. The body is the message followed by a
  // newline.
  const std::vector<Case> cases = {
      {"empty folder name", "create-folder", folderBody("", folder.ID), &ann, 400, "Bad request"},
      {"dot", "create-folder", folderBody(".", folder.ID), &ann, 400, "Bad request"},
      {"dot dot", "create-folder", folderBody("..", folder.ID), &ann, 400, "Bad request"},
      {"slash", "create-folder", folderBody("a/b", folder.ID), &ann, 400, "Bad request"},
      {"control character", "create-folder", folderBody("a\nb", folder.ID), &ann, 400,
       "Bad request"},
      {"NUL", "create-folder", folderBody(std::string("a\0b", 3), folder.ID), &ann, 400,
       "Bad request"},
      {"folder in a file", "create-folder", folderBody("x", file.ID), &ann, 400, "Bad request"},
      {"document named ..", "create-document", docBody(".", "", "text/plain", folder.ID), &ann,
       400, "Bad request"},
      {"slash in extension", "create-document", docBody("a", "t/x", "text/plain", folder.ID),
       &ann, 400, "Bad request"},
      {"tab in document name", "create-document", docBody("a\tb", "txt", "text/plain", folder.ID),
       &ann, 400, "Bad request"},
      {"document in a file", "create-document", docBody("x", "txt", "text/plain", file.ID), &ann,
       400, "Bad request"},
      {"drive type", "create-document", docBody("x", "txt", "cloud#drive", folder.ID), &ann,
       400, "Bad request"},
      {"folder type", "create-document", docBody("x", "txt", "Inode/Directory", folder.ID), &ann,
       400, "Bad request"},
      {"unknown type", "create-document", docBody("x", "pdf", "application/pdf", folder.ID), &ann,
       400, "unknown file type"},
      {"null body", "create-document", "null", &ann, 400, "Bad request"},
      {"malformed body", "create-document", "{", &guest, 400, "Bad request"},
      {"no create_files", "create-document", docBody("x", "xlsx", xlsx, folder.ID), &guest, 403,
       "You don't have permission to create files"},
      {"unknown folder", "create-folder", folderBody("x", "nope"), &ann, 404, "File not found"},
      {"someone else's folder", "create-document", docBody("x", "xlsx", xlsx, folder.ID),
       &stranger, 404, "File not found"},
      {"someone else's folder", "create-folder", folderBody("x", folder.ID), &stranger, 404,
       "File not found"},
  };
  // Taken before every case, so the final check proves that no refusal wrote an object.
  const auto before = nodeObjects();
  for (const Case& c : cases) {
    const auto res = post(c.route, c.body, *c.as);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    EXPECT_EQ(res.body, c.message + "\n") << c.what;
  }
  EXPECT_EQ(nodeObjects(), before);
  // One row under the folder, a.txt, and none under the file. No refused create added a record.
  EXPECT_EQ(env->Rows("SELECT id FROM file_cache WHERE parent IN (?, ?)", {folder.ID, file.ID})
                .size(),
            1u)
      << "only a.txt";
}

}  // namespace
