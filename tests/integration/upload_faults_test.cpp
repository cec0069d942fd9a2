// The chunked upload under faults, over real HTTP: a finish stopped at each of its steps (as if
// the server died there) completes when retried, on a local and on an S3 node; a full disk
// answers 507 and keeps nothing staged, on a small tmpfs node where one can be mounted and
// through the test hook otherwise.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/json.hpp>

#include "shared/filestore/file_backend.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/upload_form.h"
#include "utils/fault_points.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalis;
using namespace orvalis::testing;

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kBoundary = "----ov-upload-faults-3Jx";

std::unique_ptr<ScopedChdir> workDir;

// Stops at the first pass of `point`, once.
void stopOnceAt(const std::string& point) {
  auto done = std::make_shared<bool>(false);
  faults::SetForTests([point, done](std::string_view at) {
    if (*done || at != point) return false;
    *done = true;
    return true;
  });
}

class UploadFaultsTest : public orvalis::testing::ApiSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartEnv({.s3Node = true, .secondLocalNode = true}));
    doRolePermissionsMigration(env->app);
    workDir = std::make_unique<ScopedChdir>(env->dir.path() / "work");
  }
  static void TearDownTestSuite() {
    workDir.reset();
    env.reset();
  }
  void SetUp() override { ASSERT_NE(env, nullptr); }
  void TearDown() override { faults::SetForTests({}); }

  HttpResponse post(const HeaderList& auth, const std::string& query, const FormFields& fields,
                    const std::optional<std::string>& file) {
    HeaderList headers = auth;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    return client_.Post("/api/files/upload" + query, MultipartBody(kBoundary, fields, file),
                        headers);
  }
  std::string start(const HeaderList& auth, const File& folder, const std::string& name) {
    auto res = post(auth, "?action=start",
                    {{"path", folder.ID}, {"name", name}, {"type", "application/octet-stream"}},
                    "");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? std::string(boost::json::parse(res.body).as_string()) : "";
  }
  HttpResponse part(const HeaderList& auth, const File& folder, const std::string& id, int i,
                    const std::string& bytes, std::int64_t total) {
    return post(auth, "",
                {{"path", folder.ID}, {"id", id}, {"part", PartName(i)},
                 {"full_size", std::to_string(total)}},
                bytes);
  }
  HttpResponse finish(const HeaderList& auth, const File& folder, const std::string& id,
                      std::int64_t total) {
    return post(auth, "?action=finish",
                {{"path", folder.ID}, {"id", id}, {"full_size", std::to_string(total)}}, "x");
  }
  // Opens the upload and sends every part; its ID.
  std::string stage(const HeaderList& auth, const File& folder, const std::string& name,
                    const std::vector<std::string>& parts) {
    const std::string id = start(auth, folder, name);
    std::int64_t total = 0;
    for (const auto& p : parts) total += static_cast<std::int64_t>(p.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(part(auth, folder, id, static_cast<int>(i), parts[i], total).status, 200);
    }
    return id;
  }

  FileBackend& node(const File& folder) { return *env->app.FileStorageObjects.at(folder.Storage); }
  std::string objectBytes(const File& folder, const std::string& key) {
    auto in = node(folder).ReadFile(key);
    if (!in) return "<missing>";
    auto bytes = ReadWholeStream(**in);
    return bytes ? *bytes : "<unreadable>";
  }
  std::int64_t recordSize(const std::string& id) {
    auto rows = env->Rows("SELECT size FROM file_cache WHERE id = ?", {id});
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }
  bool nothingStaged(const File& folder, const std::string& id) {
    const bool noRows =
        env->Rows("SELECT part FROM upload_parts WHERE upload_id = ?", {id}).empty();
    if (folder.Storage == env->s3Root->Storage) {
      return noRows && !node(folder).FileExists("tmp/" + id + "/" + id + PartName(0));
    }
    const std::string dir = folder.Storage == env->root.Storage ? env->nodeDir : env->node2Dir;
    return noRows && !fs::exists(fs::path(dir) / "tmp" / id);
  }

  HttpClient client_{env->Port()};
};

// Every step boundary of a finish: the local node joins its parts in place, so it has more of
// them; an S3 node composes under the file's ID before the size is recorded. Parts larger than
// the form's memory go into the joined object as they arrive when they come in order; one that
// comes later but sorts first makes the finish split them out again.
TEST_F(UploadFaultsTest, AFinishStoppedAtAnyStepCompletesWhenRetried) {
  enum class Parts { Small, InPlace, InPlaceThenEarlier };
  struct Case {
    bool s3;
    const char* point;
    Parts parts = Parts::Small;
  };
  const Case cases[] = {
      {false, "compose.first-renamed"}, {false, "compose.before-append"},
      {false, "compose.after-append"},  {false, "finish.composed"},
      {false, "finish.recorded"},       {false, "finish.published"},
      {true, "finish.composed"},        {true, "finish.recorded"},
      {true, "finish.published"},
      {false, "compose.in-place-settled", Parts::InPlace},
      {false, "compose.before-append", Parts::InPlace},
      {false, "finish.published", Parts::InPlace},
      {false, "compose.split-part", Parts::InPlaceThenEarlier},
      {false, "compose.split-joined-removed", Parts::InPlaceThenEarlier},
      {false, "compose.in-place-settled", Parts::InPlaceThenEarlier},
      {false, "compose.first-renamed", Parts::InPlaceThenEarlier},
  };
  const User ann = env->AddUser("Ann");
  const auto auth = env->SignIn(ann);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s3 ? "s3 " : "local ") + c.point + " " +
                 std::to_string(static_cast<int>(c.parts)));
    const File& root = c.s3 ? *env->s3Root : env->root;
    // S3 composes only parts of 5 MiB but the last.
    const std::string big = PatternedBytes(3 * kMiB / 2, 7);
    const std::vector<std::string> parts =
        c.s3 ? std::vector<std::string>{PatternedBytes(5 * kMiB, 1), PatternedBytes(100, 2)}
        : c.parts == Parts::Small
            ? std::vector<std::string>{"abcd", "efgh", "ij"}
            : std::vector<std::string>{PatternedBytes(3 * kMiB / 2, 3), big, big + "x", "tail"};
    std::string all;
    for (const auto& p : parts) all += p;
    const auto total = static_cast<std::int64_t>(all.size());
    std::string id;
    if (c.parts == Parts::InPlaceThenEarlier) {
      id = start(auth, root, "stopped.bin");
      for (const int i : {1, 2, 3, 0}) {
        ASSERT_EQ(part(auth, root, id, i, parts[static_cast<std::size_t>(i)], total).status, 200);
      }
    } else {
      id = stage(auth, root, "stopped.bin", parts);
    }

    stopOnceAt(c.point);
    const auto stopped = finish(auth, root, id, total);
    EXPECT_GE(stopped.status, 500) << stopped.body;
    faults::SetForTests({});

    const auto retried = finish(auth, root, id, total);
    ASSERT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(boost::json::parse(retried.body).at("size").to_number<std::int64_t>(), total);
    EXPECT_EQ(recordSize(id), total);
    EXPECT_TRUE(objectBytes(root, id) == all);
    EXPECT_TRUE(nothingStaged(root, id));
    EXPECT_EQ(finish(auth, root, id, total).status, 404);  // finished: never composed again
  }
}

// The disk fills up (as the hook reports it): a part, a finish and a new document answer 507,
// and nothing of the upload stays staged; its record stays at size 0 for the sweep.
TEST_F(UploadFaultsTest, AFullDiskAnswers507AndKeepsNothingStaged) {
  const User ann = env->AddUser("Ann");
  const auto auth = env->SignIn(ann);
  const File& root = env->root;
  auto fullDisk = [] {
    faults::SetForTests([](std::string_view at) { return at == "local.write.no-space"; });
  };

  const std::string onPart = stage(auth, root, "part.bin", {"abcd"});
  fullDisk();
  const auto refused = part(auth, root, onPart, 1, "efgh", 8);
  faults::SetForTests({});
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body, "No space left\n");
  EXPECT_TRUE(nothingStaged(root, onPart));
  EXPECT_EQ(recordSize(onPart), 0);

  const std::string onFinish = stage(auth, root, "finish.bin", {"abcd", "efgh"});
  fullDisk();
  const auto full = finish(auth, root, onFinish, 8);
  faults::SetForTests({});
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, "No space left\n");
  EXPECT_TRUE(nothingStaged(root, onFinish));
  EXPECT_FALSE(node(root).FileExists(onFinish));
  EXPECT_EQ(recordSize(onFinish), 0);

  fullDisk();
  const auto doc = client_.Post(
      "/api/files/create-document",
      boost::json::serialize(boost::json::object{{"DocName", "Full"},
                                                 {"Extension", "docx"},
                                                 {"Type", "application/vnd.openxmlformats-"
                                                          "officedocument.wordprocessingml."
                                                          "document"},
                                                 {"ID", root.ID}}),
      auth);
  faults::SetForTests({});
  EXPECT_EQ(doc.status, 507) << doc.body;
  EXPECT_EQ(doc.body, "No space left\n");
}

// A node on a real small file system. Joining in place needs room for one more part at most,
// never the file's size twice; what does not fit answers 507 and leaves nothing staged.
TEST_F(UploadFaultsTest, ASmallTmpfsNodeTakesWhatFitsAndRefusesTheRest) {
  const std::string dir = env->node2Dir;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  const User ann = env->AddUser("Ann");
  const auto auth = env->SignIn(ann);
  const File& root = *env->local2Root;

  // 4.5 MiB on 8 MiB: composing by a second full copy would need 9 MiB.
  const std::size_t third = 3 * kMiB / 2;
  const std::vector<std::string> fits = {PatternedBytes(third, 3), PatternedBytes(third, 4),
                                         PatternedBytes(third, 5)};
  const std::string id = stage(auth, root, "fits.bin", fits);
  const auto done = finish(auth, root, id, static_cast<std::int64_t>(3 * third));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(objectBytes(root, id) == fits[0] + fits[1] + fits[2]);
  EXPECT_TRUE(nothingStaged(root, id));

  // 3.5 MiB are left: the second part of 2 MiB no longer fits beside the first.
  const std::string big = PatternedBytes(2 * kMiB, 6);
  const std::string over = start(auth, root, "over.bin");
  ASSERT_EQ(part(auth, root, over, 0, big, 4 * kMiB).status, 200);
  const auto refused = part(auth, root, over, 1, big, 4 * kMiB);
  EXPECT_EQ(refused.status, 507) << refused.body;
  EXPECT_EQ(refused.body, "No space left\n");
  EXPECT_TRUE(nothingStaged(root, over));
}

}  // namespace
