// The chunked upload and the thumbnail route over real HTTP, on a local node and on an S3 node
// (the test radosgw): start, parts, finish; the checks that keep one user's upload from touching
// another's file; sizes; the folder's shares; the activity row; thumbnails of pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "app/files.h"
#include "app/upload.h"
#include "platform/image/thumbnail.h"
#include "shared/filestore/file_backend.h"
#include "store/file_store.h"
#include "support/api_env.h"
#include "support/upload_form.h"
#include "support/wait.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalis;
using namespace orvalis::testing;

constexpr std::size_t kMiB = 1024 * 1024;

std::unique_ptr<ApiEnv> env;

using Fields = FormFields;

// A multipart/form-data body of text fields and, unless absent, one file field "file".
struct Form {
  Fields fields;
  std::optional<std::string> file;
};

const std::string kBoundary = "----ov-upload-test-7Hq2";

std::string encodeForm(const Form& form) { return MultipartBody(kBoundary, form.fields, form.file); }

class UploadApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = ApiEnv::Start({.s3Node = true, .workDir = ""});
    ASSERT_NE(env, nullptr);
    doRolePermissionsMigration(env->app);  // system_user may upload
  }
  static void TearDownTestSuite() { env.reset(); }

  void SetUp() override { ASSERT_NE(env, nullptr); }

  HttpResponse post(const HeaderList& auth, const std::string& query, const Form& form) {
    HeaderList headers = auth;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    return client_.Post("/api/files/upload" + query, encodeForm(form), headers);
  }

  // Opens an upload of `name` in the folder; its ID ("" on failure).
  std::string start(const HeaderList& auth, const File& folder, const std::string& name,
                    const std::string& type = "application/octet-stream") {
    auto res =
        post(auth, "?action=start", {{{"path", folder.ID}, {"name", name}, {"type", type}}, ""});
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return "";
    auto id = boost::json::parse(res.body);
    return std::string(id.as_string());
  }

  HttpResponse part(const HeaderList& auth, const File& folder, const std::string& id,
                    const std::string& name, const std::string& bytes, std::int64_t fullSize) {
    return post(auth, "",
                {{{"path", folder.ID}, {"id", id}, {"part", name},
                  {"full_size", std::to_string(fullSize)}},
                 bytes});
  }

  HttpResponse finish(const HeaderList& auth, const File& folder, const std::string& id,
                      std::int64_t fullSize) {
    return post(auth, "?action=finish",
                {{{"path", folder.ID}, {"id", id}, {"full_size", std::to_string(fullSize)}},
                 "ignored"});
  }

  // The whole protocol: start, the parts in order, finish; the finish answer.
  HttpResponse uploadParts(const HeaderList& auth, const File& folder, const std::string& name,
                           const std::vector<std::string>& parts, const std::string& type,
                           std::string* id) {
    *id = start(auth, folder, name, type);
    std::int64_t total = 0;
    for (const auto& p : parts) total += static_cast<std::int64_t>(p.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto res = part(auth, folder, *id, PartName(static_cast<int>(i)), parts[i], total);
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(res.body, "");
    }
    return finish(auth, folder, *id, total);
  }

  FileBackend& node(const File& folder) { return *env->app.FileStorageObjects.at(folder.Storage); }

  std::string objectBytes(const File& folder, const std::string& key) {
    auto in = node(folder).ReadFile(key);
    if (!in) return "<missing: " + in.error().text + ">";
    auto bytes = ReadWholeStream(**in);
    return bytes ? *bytes : "<unreadable: " + bytes.error() + ">";
  }

  // The file's bytes through the download route: served by a local node, or from the S3
  // store's presigned address that the route redirects to.
  std::string download(const HeaderList& auth, const std::string& id) {
    auto res = client_.Get("/api/files/download/" + id, auth);
    if (res.status != 307) return res.status == 200 ? res.body : "<" + res.body + ">";
    return ReadRedirectTarget(res.Header("Location"));
  }

  std::int64_t recordSize(const std::string& id) {
    auto rows = env->Rows("SELECT size FROM file_cache WHERE id = ?", {id});
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }

  HttpClient client_{env->Port()};
};

// One node of the test server: the local one or the radosgw one.
struct NodeCase {
  const char* name;
  bool s3;
};
constexpr NodeCase kNodes[] = {{"local", false}, {"s3", true}};

// Changes rows of the test database behind the server's back.
void setRow(const std::string& sql, const platform::mysql::Params& params) {
  auto done = env->db.Pool()->Exec(sql, params);
  EXPECT_TRUE(done) << done.error().detail;
}

const File& rootOf(const NodeCase& n) { return n.s3 ? *env->s3Root : env->root; }

TEST_F(UploadApiTest, PartsAreJoinedInOrderIntoAByteIdenticalFileOnEachNode) {
  struct Case {
    NodeCase node;
    std::vector<std::size_t> partSizes;  // S3 wants 5 MiB in every part but the last
  };
  const std::vector<Case> cases = {
      {kNodes[0], {4, 4, 4}},
      {kNodes[0], std::vector<std::size_t>(10, 10 * kMiB)},  // 100 MiB
      {kNodes[1], std::vector<std::size_t>(10, 10 * kMiB)},
      {kNodes[1], {5 * kMiB, 5 * kMiB, 1234}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node.name) + ", " + std::to_string(c.partSizes.size()) + " parts");
    const User ann = env->AddUser("Ann");
    const auto auth = env->SignIn(ann);
    const File& root = rootOf(c.node);
    std::vector<std::string> parts;
    std::string whole;
    for (std::size_t i = 0; i < c.partSizes.size(); ++i) {
      parts.push_back(PatternedBytes(c.partSizes[i], static_cast<unsigned>(i + 1)));
      whole += parts.back();
    }
    std::string id;
    auto res = uploadParts(auth, root, "data.bin", parts, "application/octet-stream", &id);
    ASSERT_EQ(res.status, 200) << res.body;

    auto file = boost::json::parse(res.body).as_object();
    EXPECT_EQ(file.at("id").as_string(), id);
    EXPECT_EQ(file.at("size").to_number<std::int64_t>(), static_cast<std::int64_t>(whole.size()));
    EXPECT_EQ(file.at("name").as_string(), "data.bin");
    EXPECT_EQ(recordSize(id), static_cast<std::int64_t>(whole.size()));
    EXPECT_TRUE(objectBytes(root, id) == whole) << "the file's bytes differ from those sent";
    EXPECT_TRUE(download(auth, id) == whole) << "the download differs from the bytes sent";
    EXPECT_FALSE(node(root).FileExists("/tmp/" + id + "/" + id + "-part-00"));
    if (!c.node.s3) {
      EXPECT_FALSE(fs::exists(fs::path(env->nodeDir) / "tmp" / id));
    }

    auto activity = env->Rows(
        "SELECT user_id, parent_id, parameters FROM activity WHERE type = 'file_upload' AND "
        "item_id = ?",
        {id});
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0][0], ann.ID);
    EXPECT_EQ(activity[0][1], root.ID);
    EXPECT_EQ(activity[0][2], "{\"name\":\"data.bin\",\"size\":\"" + std::to_string(whole.size()) +
                                  "\",\"type\":\"application/octet-stream\"}");
  }
}

TEST_F(UploadApiTest, RefusalsAnswerTheirErrorAndWriteNothing) {
  const User ann = env->AddUser("Ann");
  const User bob = env->AddUser("Bob");
  const auto annAuth = env->SignIn(ann);
  const auto bobAuth = env->SignIn(bob);
  const File folder = env->AddItem(ann, env->root, "shared", true);
  env->ShareRow(folder, bob, folder.Parent, "", false, true);
  const File annFile = env->AddItem(ann, folder, "mine.txt", false, "ann's bytes");
  const File elsewhere = env->AddItem(bob, env->root, "other", true);
  const std::string annUpload = start(annAuth, folder, "ann.bin");

  auto partOf = [&](const std::string& id, const std::string& name, const std::string& path) {
    return Form{{{"path", path}, {"id", id}, {"part", name}, {"full_size", "4"}}, "abcd"};
  };
  struct Case {
    const char* name;
    const HeaderList& who;
    std::string query;
    Form form;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an id holding ..", annAuth, "", partOf("../x", "-part-00", folder.ID), 400,
       "Bad request"},
      {"an id holding /", annAuth, "", partOf(annUpload + "/x", "-part-00", folder.ID), 400,
       "Bad request"},
      {"a part holding ..", annAuth, "", partOf(annUpload, "/../../x", folder.ID), 400,
       "Bad request"},
      {"an empty part name", annAuth, "", partOf(annUpload, "", folder.ID), 400, "Bad request"},
      // A share of the folder lets Bob upload there, never write into Ann's items.
      {"a part for another user's upload", bobAuth, "", partOf(annUpload, "-part-00", folder.ID),
       404, "File not found"},
      {"a part over another user's file", bobAuth, "", partOf(annFile.ID, "-part-00", folder.ID),
       404, "File not found"},
      {"a finish of another user's file", bobAuth, "?action=finish",
       partOf(annFile.ID, "-part-00", folder.ID), 404, "File not found"},
      {"a finish of an own finished file", annAuth, "?action=finish",
       partOf(annFile.ID, "-part-00", folder.ID), 404, "File not found"},
      {"an own upload named with another folder", annAuth, "",
       partOf(annUpload, "-part-00", env->root.ID), 404, "File not found"},
      {"a path that is a file", annAuth, "", partOf(annUpload, "-part-00", annFile.ID), 400,
       "Bad request"},
      {"a full_size that is no number", annAuth, "",
       Form{{{"path", folder.ID}, {"id", annUpload}, {"part", "-part-00"}, {"full_size", "4x"}},
            "abcd"},
       500, "Error while uploading"},
      {"a negative full_size", annAuth, "",
       Form{{{"path", folder.ID}, {"id", annUpload}, {"part", "-part-00"}, {"full_size", "-4"}},
            "abcd"},
       500, "Error while uploading"},
      {"a finish without a file field", annAuth, "?action=finish",
       Form{{{"path", folder.ID}, {"id", annUpload}, {"full_size", "4"}}, std::nullopt}, 500,
       "Error while uploading"},
      {"a start with a name holding /", annAuth, "?action=start",
       Form{{{"path", folder.ID}, {"name", "a/b"}, {"type", "text/plain"}}, std::nullopt}, 400,
       "Bad request"},
      {"a start with the name ..", annAuth, "?action=start",
       Form{{{"path", folder.ID}, {"name", ".."}, {"type", "text/plain"}}, std::nullopt}, 400,
       "Bad request"},
      {"a start in a folder out of reach", annAuth, "?action=start",
       Form{{{"path", elsewhere.ID}, {"name", "x"}, {"type", "text/plain"}}, std::nullopt}, 404,
       "File not found"},
  };
  const auto recordsBefore = env->Rows("SELECT COUNT(*) FROM file_cache")[0][0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(c.who, c.query, c.form);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.body, c.message + "\n");
  }
  EXPECT_EQ(env->Rows("SELECT COUNT(*) FROM file_cache")[0][0], recordsBefore);
  EXPECT_FALSE(fs::exists(fs::path(env->nodeDir) / "tmp" / annUpload));
  EXPECT_FALSE(fs::exists(fs::path(env->nodeDir) / "tmp" / annFile.ID));
  EXPECT_FALSE(fs::exists(fs::path(env->nodeDir) / "x"));
  EXPECT_EQ(objectBytes(folder, annFile.ID), "ann's bytes");

  // Who may not upload, and bodies that are no form, are refused before anything is read.
  const User guest = env->AddUser("Guest", "Tester", "guest");
  auto refused = post(env->SignIn(guest), "?action=start",
                      {{{"path", env->root.ID}, {"name", "x"}, {"type", "text/plain"}}, ""});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "You don't have permission to upload files\n");
  HeaderList json = annAuth;
  json.emplace_back("Content-Type", "application/json");
  auto notForm = client_.Post("/api/files/upload?action=start", "{}", json);
  EXPECT_EQ(notForm.status, 413);
  EXPECT_EQ(notForm.body, "File too big\n");
}

TEST_F(UploadApiTest, NoQuotaLeftRefusesEveryPartButNotTheStart) {
  const User ann = env->AddUser("Ann", "Tester", "system_user", "");
  const auto auth = env->SignIn(ann);
  const std::string id = start(auth, env->root, "a.bin");
  ASSERT_FALSE(id.empty());
  auto res = part(auth, env->root, id, "-part-00", "abcd", 4);
  EXPECT_EQ(res.status, 507);
  EXPECT_EQ(res.body, "No space left\n");
  EXPECT_FALSE(fs::exists(fs::path(env->nodeDir) / "tmp" / id));
}

TEST_F(UploadApiTest, AMismatchedSizeIsAnErrorAndAFinishedUploadIsNeverComposedAgain) {
  const User ann = env->AddUser("Ann");
  const auto auth = env->SignIn(ann);
  const File& root = env->root;

  const std::string wrong = start(auth, root, "wrong.bin");
  ASSERT_EQ(part(auth, root, wrong, "-part-00", "abcd", 4).status, 200);
  auto mismatch = finish(auth, root, wrong, 5);
  EXPECT_EQ(mismatch.status, 409);
  EXPECT_EQ(mismatch.body, "file size mismatch on upload\n");
  EXPECT_EQ(recordSize(wrong), 0);
  EXPECT_FALSE(node(root).FileExists(wrong));

  std::string id;
  ASSERT_EQ(uploadParts(auth, root, "done.bin", {"abcd", "efgh"}, "text/plain", &id).status, 200);
  // More parts and a second finish must not replace the finished file's bytes; the parts are
  // refused, as nothing would ever join or remove them.
  auto late = part(auth, root, id, "-part-00", "XXXXXXXX", 8);
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, "File not found\n");
  EXPECT_FALSE(fs::exists(fs::path(env->nodeDir) / "tmp" / id));
  auto again = finish(auth, root, id, 8);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(objectBytes(root, id), "abcdefgh");
  EXPECT_EQ(recordSize(id), 8);
}

TEST_F(UploadApiTest, AFinishWithNoPartIsAnEmptyFileOrTheSizeMismatch) {
  const User ann = env->AddUser("Ann");
  const auto auth = env->SignIn(ann);
  for (const NodeCase& n : kNodes) {
    SCOPED_TRACE(n.name);
    const File& root = rootOf(n);
    const std::string empty = start(auth, root, "empty.txt", "text/plain");
    auto done = finish(auth, root, empty, 0);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(boost::json::parse(done.body).at("id").as_string(), empty);
    EXPECT_EQ(recordSize(empty), 0);
    EXPECT_EQ(objectBytes(root, empty), "");
    EXPECT_EQ(download(auth, empty), "");
    // Finished: a second finish is refused and leaves the empty file as it is.
    EXPECT_EQ(finish(auth, root, empty, 0).status, 404);

    const std::string nothing = start(auth, root, "nothing.bin");
    auto mismatch = finish(auth, root, nothing, 7);
    EXPECT_EQ(mismatch.status, 409);
    EXPECT_EQ(mismatch.body, "file size mismatch on upload\n");
    EXPECT_FALSE(node(root).FileExists(nothing));
  }
}

TEST_F(UploadApiTest, ConcurrentFinishesOfOneUploadComposeItOnce) {
  for (const auto& n : kNodes) {
    SCOPED_TRACE(n.name);
    const User ann = env->AddUser("Ann");
    const auto auth = env->SignIn(ann);
    const File& root = rootOf(n);
    const std::string bytes = PatternedBytes(5 * kMiB, 7);
    const std::string tail = PatternedBytes(1000, 8);
    const std::string id = start(auth, root, "twice.bin");
    const auto total = static_cast<std::int64_t>(bytes.size() + tail.size());
    ASSERT_EQ(part(auth, root, id, "-part-00", bytes, total).status, 200);
    ASSERT_EQ(part(auth, root, id, "-part-01", tail, total).status, 200);

    std::array<int, 2> statuses{};
    std::vector<std::thread> finishers;
    for (auto& status : statuses) {
      finishers.emplace_back([&, s = &status] {
        HttpClient own(env->Port());
        HeaderList headers = auth;
        headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + kBoundary);
        *s = own.Post("/api/files/upload?action=finish",
                      encodeForm({{{"path", root.ID}, {"id", id},
                                   {"full_size", std::to_string(total)}},
                                  "x"}),
                      headers)
                 .status;
      });
    }
    for (auto& t : finishers) t.join();
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::array<int, 2>{200, 404}));
    EXPECT_TRUE(objectBytes(root, id) == bytes + tail);
    EXPECT_EQ(recordSize(id), total);
  }
}

TEST_F(UploadApiTest, UploadIntoASharedFolderSharesTheFileLikeTheFolder) {
  const User owner = env->AddUser("Olga");
  const User uploader = env->AddUser("Uwe");
  const User other = env->AddUser("Otto");
  const File folder = env->AddItem(owner, env->root, "team", true);
  env->ShareRow(folder, uploader, folder.Parent, "2999-01-31", true, true);
  env->ShareRow(folder, other, folder.Parent, "", false, true);

  std::string id;
  auto res = uploadParts(env->SignIn(uploader), folder, "notes.txt", {"hello"}, "text/plain", &id);
  ASSERT_EQ(res.status, 200) << res.body;
  auto rows = env->Rows(
      "SELECT share_with, parent, initiator, share_type, expiration, allow_reshare, allow_edit, "
      "allow_edit_meta FROM file_share WHERE file_id = ? ORDER BY share_with",
      {id});
  // The folder's owner gets a plain row from the uploader; every other recipient a copy of his
  // own row on the folder, naming its granter, so that it ends with the granter's right.
  std::vector<std::vector<std::string>> want = {
      {owner.ID, folder.ID, uploader.Username, "1", "", "0", "0", "0"},
      {other.ID, folder.ID, owner.Username, "1", "", "0", "1", "0"},
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows, want);
}

TEST_F(UploadApiTest, PicturesGetAnUpright300PixelThumbnail) {
  // Stored 400 x 200 with EXIF orientation 6 (turn clockwise to view), red in the stored
  // top-left quadrant: upright it is 200 x 400 with red at the top right.
  platform::image::Picture stored{400, 200, 3, {}};
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 400; ++x) {
      const bool red = x < 200 && y < 100;
      stored.Pixels.insert(stored.Pixels.end(),
                           {static_cast<std::uint8_t>(red ? 220 : 20), 20,
                            static_cast<std::uint8_t>(red ? 20 : 220)});
    }
  }
  auto jpeg = platform::image::EncodePicture(stored, ".jpg", 6);
  ASSERT_TRUE(jpeg) << jpeg.error();

  for (const auto& n : kNodes) {
    SCOPED_TRACE(n.name);
    const User ann = env->AddUser("Ann");
    const auto auth = env->SignIn(ann);
    const File& root = rootOf(n);
    std::string id;
    ASSERT_EQ(uploadParts(auth, root, "photo.jpg", {*jpeg}, "image/jpeg", &id).status, 200);
    auto thumb = client_.Get("/api/files/thumbnails/" + id, auth);
    ASSERT_EQ(thumb.status, 200) << thumb.body;
    EXPECT_EQ(thumb.Header("Content-Type"), "image/jpeg");
    EXPECT_EQ(objectBytes(root, "thumbnails/" + id + ".jpg"), thumb.body);
    auto pic = platform::image::DecodePicture(thumb.body);
    ASSERT_TRUE(pic) << pic.error();
    ASSERT_EQ(thumb.body.substr(1, 3), "PNG");
    EXPECT_EQ(pic->Width, 300);
    EXPECT_EQ(pic->Height, 600);
    auto red = [&](int x, int y) { return pic->At(x, y)[0] > 150 && pic->At(x, y)[2] < 100; };
    EXPECT_TRUE(red(225, 150));
    EXPECT_FALSE(red(75, 150));
    EXPECT_FALSE(red(225, 450));

    // Other types, and pictures that do not decode, finish without a thumbnail.
    for (const auto& [name, type, bytes] :
         {std::tuple<std::string, std::string, std::string>{"a.gif", "image/gif", *jpeg},
          {"b.png", "image/png", "not a picture"}}) {
      std::string other;
      ASSERT_EQ(uploadParts(auth, root, name, {bytes}, type, &other).status, 200);
      auto none = client_.Get("/api/files/thumbnails/" + other, auth);
      EXPECT_EQ(none.status, 400) << name;
      EXPECT_EQ(none.body, "failed to load thumbnail\n");
    }
  }
  // Only who may reach the file sees its thumbnail.
  const User ann = env->AddUser("Ann");
  std::string id;
  ASSERT_EQ(uploadParts(env->SignIn(ann), env->root, "p.jpg", {*jpeg}, "image/jpeg", &id).status,
            200);
  auto stranger = client_.Get("/api/files/thumbnails/" + id, env->SignIn(env->AddUser("Eve")));
  EXPECT_EQ(stranger.status, 404);
}

// A client may not make a file look like a folder or a drive root: such a record would be
// listed as a drive to everyone and let everyone in.
TEST_F(UploadApiTest, FolderAndDriveTypesAreRefusedAndOnlyStorageRootsAreDrives) {
  const User ann = env->AddUser("Ann");
  const User bob = env->AddUser("Bob");
  const auto auth = env->SignIn(ann);
  for (const char* type : {"cloud#drive", "inode/directory", " Cloud#Drive ", "cloud#drive "}) {
    SCOPED_TRACE(type);
    auto res = post(auth, "?action=start",
                    {{{"path", env->root.ID}, {"name", "fake"}, {"type", type}}, ""});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "Bad request\n");
  }
  EXPECT_TRUE(env->Rows("SELECT id FROM file_cache WHERE name = 'fake'").empty());

  // A record planted before the check existed is neither a drive nor open to everyone.
  File planted;
  planted.ID = utils::NewID();
  planted.Owner = ann.ID;
  planted.Parent = env->root.ID;
  planted.Storage = env->root.Storage;
  planted.Path = CreateFilePath(env->root, ann);
  planted.Name = planted.DisplayName = "planted";
  planted.Type = std::string(kDriveType);
  ASSERT_TRUE(env->app.Store.File->AddFile(planted));
  auto drives = client_.Get("/api/files/get-drive", env->SignIn(bob));
  ASSERT_EQ(drives.status, 200);
  const auto listed = boost::json::parse(drives.body).as_array();
  for (const auto& d : listed) EXPECT_NE(std::string(d.at("id").as_string()), planted.ID);
  EXPECT_FALSE(listed.empty());
  EXPECT_FALSE(HasPermission(env->app, planted.ID, bob));
}

// The quota counts the user's own bytes at any depth and in the trash, and the parts staged so
// far, whatever full_size the client sends; other users' files take nothing from it.
TEST_F(UploadApiTest, PartsAreMeasuredAgainstTheUsersOwnBytesAndStagedParts) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  const User ann = env->AddUser("Ann", "Tester", "system_user", "1 GB");
  const User other = env->AddUser("Other");
  const auto auth = env->SignIn(ann);
  const File& root = env->root;
  // Ann holds 1 GiB less 10 bytes, deep in a folder and partly in the trash; another user holds
  // far more directly in the root.
  const File folder = env->AddItem(ann, root, "deep", true);
  const File sub = env->AddItem(ann, folder, "deeper", true);
  const File big = env->AddItem(ann, sub, "big.bin");
  const File trashed = env->AddItem(ann, sub, "old.bin");
  setRow("UPDATE file_cache SET size = ? WHERE id = ?", {kGiB - 110, big.ID});
  setRow("UPDATE file_cache SET size = 100, trash = 1 WHERE id = ?", {trashed.ID});
  const File others = env->AddItem(other, root, "others.bin");
  setRow("UPDATE file_cache SET size = ? WHERE id = ?", {5 * kGiB, others.ID});

  const std::string id = start(auth, root, "a.bin");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(part(auth, root, id, "-part-00", "12345", 0).status, 200);
  // 1 GiB - 10 + 5 staged + 5 more reaches the quota.
  auto full = part(auth, root, id, "-part-01", "67890", 0);
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, "No space left\n");
  EXPECT_EQ(part(auth, root, id, "-part-01", "6789", 0).status, 200);
  // Once joined, the parts count as the file they became, not twice.
  auto done = finish(auth, root, id, 9);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(env->Rows("SELECT part FROM upload_parts WHERE upload_id = ?", {id}).empty());
  auto used = env->app.Store.File->GetUsedSpace(ann.ID);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, kGiB - 1);
}

// Uploads opened and left for a day lose their record and their parts; an empty file that was
// finished, a recent upload and every finished file stay. The timer runs the same sweep.
TEST_F(UploadApiTest, UploadsLeftUnfinishedAreSweptAway) {
  const User ann = env->AddUser("Ann");
  const auto auth = env->SignIn(ann);
  const File& root = env->root;
  const std::string left = start(auth, root, "left.bin");
  ASSERT_EQ(part(auth, root, left, "-part-00", "abcd", 4).status, 200);
  const std::string opened = start(auth, root, "opened.bin");
  std::string finished;
  ASSERT_EQ(uploadParts(auth, root, "done.bin", {"abcd"}, "text/plain", &finished).status, 200);
  const File empty = env->AddItem(ann, root, "empty.txt");
  const fs::path parts = fs::path(env->nodeDir) / "tmp" / left;
  ASSERT_TRUE(fs::exists(parts));

  auto exists = [](const std::string& id) {
    return !env->Rows("SELECT id FROM file_cache WHERE id = ?", {id}).empty();
  };
  EXPECT_EQ(SweepUnfinishedUploads(env->app), 0u);  // nothing is a day old yet
  EXPECT_TRUE(exists(left));

  utils::SetClockOffsetForTests(25 * 3600);
  const std::string recent = start(auth, root, "recent.bin");
  EXPECT_EQ(SweepUnfinishedUploads(env->app), 2u);
  EXPECT_FALSE(exists(left));
  EXPECT_FALSE(exists(opened));
  EXPECT_FALSE(fs::exists(parts));
  EXPECT_TRUE(env->Rows("SELECT part FROM upload_parts WHERE upload_id = ?", {left}).empty());
  EXPECT_TRUE(exists(finished));
  EXPECT_TRUE(exists(empty.ID));
  EXPECT_TRUE(exists(recent));

  // The timer: the next upload left behind goes without anyone calling the sweep.
  utils::SetClockOffsetForTests(50 * 3600);
  StartUploadSweep(env->app, std::chrono::milliseconds(20));
  orvalis::testing::WaitUntil([&] { return !exists(recent); }, std::chrono::seconds(3));
  env->app.uploadSweep.reset();
  utils::SetClockOffsetForTests(0);
  EXPECT_FALSE(exists(recent));
  EXPECT_TRUE(exists(finished));
}

// An upload that was opened but never finished has no object: a folder archive leaves it out
// instead of breaking off for everyone who downloads the folder.
TEST_F(UploadApiTest, AFolderArchiveLeavesOutUnfinishedUploads) {
  const User ann = env->AddUser("Ann");
  const auto auth = env->SignIn(ann);
  const File folder = env->AddItem(ann, env->root, "Docs", true);
  env->AddItem(ann, folder, "a.txt", false, "abc");
  ASSERT_FALSE(start(auth, folder, "never.bin").empty());

  auto zip = client_.Get("/api/files/download/" + folder.ID, auth);
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_NE(zip.body.find("Docs/a.txt"), std::string::npos);
  EXPECT_EQ(zip.body.find("never.bin"), std::string::npos);
  // The end of the central directory: the archive is whole.
  EXPECT_NE(zip.body.find(std::string("PK\x05\x06", 4)), std::string::npos);
}

TEST_F(UploadApiTest, PicturesTooLargeDecodedUploadWithoutAThumbnail) {
  // The same pixels at 8 and at 16 bits per band, with the cap between their decoded sizes
  // (200 x 200 x 3 bands: 120000 and 240000 bytes): only the deeper one is refused.
  auto shallow = platform::image::EncodePlainPng(200, 200, 3, 8);
  auto deep = platform::image::EncodePlainPng(200, 200, 3, 16);
  ASSERT_TRUE(shallow && deep);
  const auto cap = env->app.Limits.ThumbnailMaxDecodedBytes;
  env->app.Limits.ThumbnailMaxDecodedBytes = 200'000;

  const User ann = env->AddUser("Ann");
  const auto auth = env->SignIn(ann);
  for (const auto& [name, bytes, thumbnail] :
       {std::tuple<std::string, std::string, bool>{"8-bit.png", *shallow, true},
        {"16-bit.png", *deep, false}}) {
    SCOPED_TRACE(name);
    std::string id;
    const auto done = uploadParts(auth, env->root, name, {bytes}, "image/png", &id);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(recordSize(id), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(download(auth, id), bytes);
    EXPECT_EQ(client_.Get("/api/files/thumbnails/" + id, auth).status, thumbnail ? 200 : 400);
  }
  env->app.Limits.ThumbnailMaxDecodedBytes = cap;
}

}  // namespace
