// The server stopped at the step boundaries of a move across nodes, a permanent delete and an
// upload finish, as if it had died there: a client's retry and the sweep leave every record with
// its bytes at the recorded size, no object without a record, nothing staged or pending, and the
// tree whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <boost/json.hpp>

#include "app/upload.h"
#include "shared/filestore/file_backend.h"
#include "store/file_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/upload_form.h"
#include "utils/fault_points.h"
#include "utils/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalis;
using namespace orvalis::testing;

const std::string kBoundary = "----ov-crash-points-7Qa";

// Stops at the first pass of `point`, once.
void stopOnceAt(const std::string& point) {
  // The flag lives on the heap, so every copy of the hook sees the same value. The hook answers
  // true (stop here) only on the first pass at `point`. Every later pass, and every pass at
  // another point, answers false and goes on.
  auto done = std::make_shared<bool>(false);
  faults::SetForTests([point, done](std::string_view at) {
    if (*done || at != point) return false;
    *done = true;
    return true;
  });
}

// Builds the JSON body of the file routes. For example, ids({"x","y"}, "d") gives
// {"ID":["x","y"],"Path":"d"}. An empty target leaves "Path" out, as delete and trash are called.
std::string ids(const std::vector<std::string>& list, const std::string& target = "") {
  boost::json::array a;
  for (const auto& id : list) a.emplace_back(id);
  boost::json::object o{{"ID", a}};
  if (!target.empty()) o["Path"] = target;
  return boost::json::serialize(o);
}

// The whole suite shares one environment. Each test signs in its own user, whose rows in
// file_cache are then told apart by owner.
class CrashPointsTest : public ApiSuite {
 protected:
  static void SetUpTestSuite() {
    // A second local node is needed so that a move can cross from one node to another.
    ASSERT_NO_FATAL_FAILURE(StartEnv({.workDir = "", .secondLocalNode = true}));
    doRolePermissionsMigration(env->app);
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiSuite::SetUp());
    AddSignedIn(ann_, auth_, "Ann");
  }
  // Clears the hook after each test, so a stop that was planned but never reached cannot fire in
  // the next test.
  void TearDown() override { faults::SetForTests({}); }

  HttpResponse post(const std::string& path, const std::string& body) {
    return client_->Post("/api/files" + path, body, auth_);
  }
  HttpResponse upload(const std::string& query, const FormFields& fields,
                      const std::optional<std::string>& file) {
    // The auth headers are copied, so the multipart content type with the boundary is added to
    // this request only.
    HeaderList headers = auth_;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    return client_->Post("/api/files/upload" + query, MultipartBody(kBoundary, fields, file),
                         headers);
  }

  // Runs the sweep as if every leftover were old enough.
  static void sweep() {
    // A negative age makes every leftover older than the limit. The real setting is put back
    // afterwards, so later sweeps use it again.
    const std::int64_t kept = env->app.UnfinishedUploadSeconds;
    env->app.UnfinishedUploadSeconds = -5;
    SweepUnfinishedUploads(env->app);
    env->app.UnfinishedUploadSeconds = kept;
  }

  // What the user's part of the tree and the nodes must look like whatever stopped; once the
  // retry and the sweep ran, nothing may be left staged or pending either.
  void expectWhole(bool swept = true) {
    struct Row {
      std::string parent, storage, path, name, type;
      bool folder = false;
      std::int64_t size = 0;
    };
    std::map<std::string, Row> rows;
    // Every row is loaded, not just the user's, so a parent outside the user's own rows, such as a
    // drive root, can still be found.
    for (auto& r : env->Rows("SELECT id, parent, storage, path, name, type, is_folder, size "
                             "FROM file_cache")) {
      // The flag is read as the text "1". The size goes through std::stoll, which throws on
      // anything that is not a number.
      rows[r[0]] = {r[1], r[2], r[3], r[4], r[5], r[6] == "1", std::stoll(r[7])};
    }
    // Only the user's items are walked. rows.at cannot miss, since each ID came from the same
    // table.
    for (const auto& r : env->Rows("SELECT id FROM file_cache WHERE owner = ?", {ann_.ID})) {
      const Row& row = rows.at(r[0]);
      SCOPED_TRACE(row.name);
      const auto parent = rows.find(row.parent);
      ASSERT_NE(parent, rows.end()) << "no parent";
      // A child always sits on its parent's node, so a move across nodes must carry the whole
      // subtree.
      EXPECT_EQ(row.storage, parent->second.storage);
      // Below a drive root an item lies in its owner's own directory of the node.
      if (parent->second.type != std::string(kDriveType)) {
        // Example: a parent with path "/n/ann/files" and name "src" requires the child's path to
        // be "/n/ann/files/src". CleanPath evens out doubled or trailing slashes first.
        EXPECT_EQ(utils::CleanPath(row.path),
                  utils::CleanPath(parent->second.path + "/" + parent->second.name));
      }
      // Folders and empty files have no object to check.
      if (row.folder || row.size == 0) continue;
      // The object is looked up by the item's ID, on the node that its record names.
      auto size = env->app.FileStorageObjects.at(row.storage)->FileSize(r[0]);
      ASSERT_TRUE(size.has_value()) << "a record without its bytes";
      EXPECT_EQ(*size, row.size);
    }
    const std::map<std::string, std::string> nodes{{env->root.Storage, env->nodeDir},
                                                   {env->local2Root->Storage, env->node2Dir}};
    for (const auto& [storage, dir] : nodes) {
      // Before the retry and the sweep, an object may still lack a record or lie staged, so the
      // nodes are checked only once everything has run.
      if (!swept) break;
      // Each regular file in a node directory is an object named by an ID. It must have a record,
      // and that record must name this same node.
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string key = entry.path().filename().string();
        const auto it = rows.find(key);
        EXPECT_TRUE(it != rows.end() && it->second.storage == storage)
            << "object " << key << " on " << storage << " has no record there";
      }
      // The "tmp" subdirectory holds staged bytes. It may be missing, but any entry in it fails
      // the test.
      const fs::path staged = fs::path(dir) / "tmp";
      if (fs::exists(staged)) {
        for (const auto& entry : fs::directory_iterator(staged)) {
          ADD_FAILURE() << "left staged: " << entry.path();
        }
      }
    }
    if (!swept) return;
    EXPECT_TRUE(env->Rows("SELECT upload_id FROM upload_parts").empty());
    EXPECT_TRUE(env->Rows("SELECT id FROM pending_removals").empty());
  }

  User ann_;
  HeaderList auth_;
};

TEST_F(CrashPointsTest, AMoveAcrossNodesStoppedAtAnyStepIsCompletedByItsRetry) {
  // Each point stops the move at a different step. Fresh items named after the point keep the
  // iterations apart.
  for (const char* point : {"move.copied", "move.recorded"}) {
    SCOPED_TRACE(point);
    const File src = env->AddItem(ann_, env->root, std::string("src-") + point, true);
    const File inner = env->AddItem(ann_, src, "inner", true);
    env->AddItem(ann_, src, "a.txt", false, "alpha bytes");
    env->AddItem(ann_, inner, "b.txt", false, "bee");
    const File solo = env->AddItem(ann_, env->root, std::string("solo-") + point, false, "solo");
    const File dst = env->AddItem(ann_, *env->local2Root, std::string("dst-") + point, true);

    stopOnceAt(point);
    // The stopped attempt must answer with an error. The same body is then sent again as the
    // client's retry.
    EXPECT_GE(post("/move", ids({src.ID, solo.ID}, dst.ID)).status, 400);
    faults::SetForTests({});
    const auto retried = post("/move", ids({src.ID, solo.ID}, dst.ID));
    EXPECT_EQ(retried.status, 200) << retried.body;
    // The retry itself removes what the stopped move left on the old node.
    FileBackend& oldNode = *env->app.FileStorageObjects.at(env->root.Storage);
    EXPECT_FALSE(oldNode.FileSize(solo.ID).has_value());
    sweep();
    expectWhole();
    // The file moved alone now has its record on the second node.
    const auto moved = env->Rows("SELECT storage FROM file_cache WHERE id = ?", {solo.ID});
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0][0], env->local2Root->Storage);
  }
}

TEST_F(CrashPointsTest, APermanentDeleteStoppedAfterTheRecordLeavesNoObject) {
  const File gone = env->AddItem(ann_, env->root, "gone.txt", false, "bytes to lose");
  // Stops right after the record is deleted, before the object goes.
  stopOnceAt("delete.recorded");
  EXPECT_GE(post("/delete", ids({gone.ID})).status, 400);
  faults::SetForTests({});
  // The record went first: nothing is left to restore without its bytes.
  EXPECT_TRUE(env->Rows("SELECT id FROM file_cache WHERE id = ?", {gone.ID}).empty());
  sweep();
  expectWhole();
  FileBackend& node = *env->app.FileStorageObjects.at(env->root.Storage);
  EXPECT_FALSE(node.FileSize(gone.ID).has_value());
}

TEST_F(CrashPointsTest, AnUploadFinishStoppedAtAnyStepIsCompletedByItsRetry) {
  // Each point stops the finish at a later step: composed, published, then recorded.
  for (const char* point : {"finish.composed", "finish.published", "finish.recorded"}) {
    SCOPED_TRACE(point);
    // "start" sends no file content. It answers with the new upload's ID as a bare JSON string.
    auto started = upload("?action=start",
                          {{"path", env->root.ID},
                           {"name", std::string("up-") + point},
                           {"type", "application/octet-stream"}},
                          "");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id(boost::json::parse(started.body).as_string());
    // The parts are 4 + 4 + 2 = 10 bytes, which matches the "full_size" of "10" that each request
    // declares.
    const std::vector<std::string> parts{"abcd", "efgh", "ij"};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      ASSERT_EQ(upload("",
                       {{"path", env->root.ID},
                        {"id", id},
                        {"part", PartName(static_cast<int>(i))},
                        {"full_size", "10"}},
                       parts[i])
                    .status,
                200);
    }
    const FormFields finish{{"path", env->root.ID}, {"id", id}, {"full_size", "10"}};
    stopOnceAt(point);
    // A stop during the finish must show as a server error, 500 or above.
    EXPECT_GE(upload("?action=finish", finish, "x").status, 500);
    faults::SetForTests({});
    // Whatever the record says now, it has the bytes it counts.
    expectWhole(false);
    const auto retried = upload("?action=finish", finish, "x");
    EXPECT_EQ(retried.status, 200) << retried.body;
    sweep();
    expectWhole();
  }
}

TEST_F(CrashPointsTest, ATrashStoppedBetweenItsStatementsChangesNothingAndItsRetryCompletes) {
  const File folder = env->AddItem(ann_, env->root, "half-trashed", true);
  const File inner = env->AddItem(ann_, folder, "inner", true);
  const File child = env->AddItem(ann_, inner, "child.txt", false, "child");
  auto trashOf = [](const File& f) {
    return env->Rows("SELECT trash FROM file_cache WHERE id = ?", {f.ID}).at(0).at(0);
  };
  // Stops between the statements that mark the subtree as trashed.
  stopOnceAt("trash.flagged");
  EXPECT_GE(post("/trash", ids({folder.ID})).status, 400);
  faults::SetForTests({});
  EXPECT_EQ(trashOf(folder), "0");  // the folder's flag went back with the rest
  EXPECT_TRUE(env->Rows("SELECT id FROM file_trash WHERE file_id = ?", {folder.ID}).empty());

  const auto retried = post("/trash", ids({folder.ID}));
  EXPECT_EQ(retried.status, 200) << retried.body;
  // The retry marks the folder and every descendant as trashed.
  for (const File* f : {&folder, &inner, &child}) EXPECT_EQ(trashOf(*f), "1") << f->Name;
}

TEST_F(CrashPointsTest, AProjectDeleteStoppedHalfWayIsCompletedByItsRetry) {
  const User mark = env->AddUser("Mark");
  auto project = [&](const std::string& path, const std::string& body = "{}") {
    return client_->Post("/api/projects" + path, body, auth_);
  };
  auto made = project("/0/create", R"({"title":"Half"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id(boost::json::parse(made.body).at("id").as_string());
  // Adds a second member, so that the delete has member rows and a share of the task's file to
  // remove.
  ASSERT_EQ(project("/" + id + "/member/add",
                    boost::json::serialize(boost::json::object{
                        {"Members", boost::json::array{mark.ID.c_str()}}}))
                .status,
            200);
  auto task = project("/" + id + "/task/create", R"({"title":"T"})");
  ASSERT_EQ(task.status, 200) << task.body;
  const std::string taskID(boost::json::parse(task.body).at("id").as_string());
  // The project ID in the name keeps the file unique to this project.
  const File file = env->AddItem(ann_, env->root, "task-file-" + id + ".txt", false, "x");
  const std::string attach = R"({"FileID":")" + file.ID + "\"}";
  ASSERT_EQ(project("/" + id + "/task/" + taskID + "/file/add", attach).status, 200);

  // Stops after the member rows are deleted but before the rest of the project goes.
  stopOnceAt("project.members-deleted");
  EXPECT_GE(project("/" + id + "/delete").status, 400);
  faults::SetForTests({});
  const auto retried = project("/" + id + "/delete");
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_TRUE(env->Rows("SELECT id FROM projects WHERE id = ?", {id}).empty());
  EXPECT_TRUE(env->Rows("SELECT id FROM project_members WHERE project_id = ?", {id}).empty());
  EXPECT_TRUE(env->Rows("SELECT id FROM project_tasks WHERE project_id = ?", {id}).empty());
  // The former member keeps none of the task's files.
  EXPECT_TRUE(env->Rows("SELECT id FROM file_share WHERE file_id = ?", {file.ID}).empty());
}

TEST_F(CrashPointsTest, OneSweeperAtATime) {
  auto started = upload("?action=start",
                        {{"path", env->root.ID},
                         {"name", "never-finished"},
                         {"type", "text/plain"}},
                        "");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id(boost::json::parse(started.body).as_string());
  // Takes the sweep lock as another process would. The outer check is the call's success; the
  // inner one is that the lock was really taken.
  auto held = env->app.Store.File->TryLock("orvalis.sweep");
  ASSERT_TRUE(held && *held) << "the sweep lock is free while nobody sweeps";
  sweep();  // another process sweeps: this one leaves everything to it
  // The unfinished upload's record stays, because the sweep saw the lock held and did nothing.
  EXPECT_EQ(env->Rows("SELECT id FROM file_cache WHERE id = ?", {id}).size(), 1u);
  // Resetting the holder releases the lock, so the next sweep may run and remove the leftover.
  held->reset();
  sweep();
  EXPECT_TRUE(env->Rows("SELECT id FROM file_cache WHERE id = ?", {id}).empty());
}

// A file that lands in the folder while its bytes are copied to another node has no copy there:
// the move is refused as a conflict (409, nothing is missing) and changes nothing.
TEST_F(CrashPointsTest, AMoveAcrossNodesRefusesASubtreeThatGrewDuringTheCopy) {
  const File src = env->AddItem(ann_, env->root, "growing", true);
  const File a = env->AddItem(ann_, src, "a.txt", false, "alpha");
  const File dst = env->AddItem(ann_, *env->local2Root, "growing-dst", true);
  // Derived from the folder's ID, so the inserted record cannot clash with another test's.
  const std::string late = "late-" + src.ID;
  bool added = false;
  // An upload just started there: its record only (the hook may not reach the nodes).
  faults::SetForTests([&](std::string_view at) {
    if (at != "move.copied" || added) return false;
    added = true;
    // The size is 0, so the new record needs no bytes on any node.
    env->Rows(
        "INSERT INTO file_cache(id, owner, parent, storage, path, name, displayname, size, type, "
        "is_folder, shared, created, modified) VALUES (?, ?, ?, ?, ?, 'late.txt', 'late.txt', 0, "
        "'text/plain', '0', 0, 0, 0)",
        {late, ann_.ID, src.ID, src.Storage, src.Location()});
    return false;
  });
  const auto refused = post("/move", ids({src.ID}, dst.ID));
  faults::SetForTests({});
  EXPECT_EQ(refused.status, 409) << refused.body;
  ASSERT_TRUE(added);
  // Every record, the late one included, is still on the first node.
  for (const std::string& id : {src.ID, a.ID, late}) {
    EXPECT_EQ(env->Rows("SELECT storage FROM file_cache WHERE id = ?", {id}).at(0).at(0),
              env->root.Storage)
        << id;
  }
  sweep();
  expectWhole();
}

}  // namespace
