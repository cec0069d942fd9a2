// Two server processes on one database, one Redis and the same storage nodes, as behind a
// round-robin balancer: what must happen once does so across both. Two finishes of one upload
// sent at once, one to each, compose it once with the bytes that were sent; the sweep never
// takes an upload that a finish on the other is composing for abandoned; concurrent changes
// of one task through both keep every change that was answered 200.
//
// Both servers live in this one test process: nothing here may rely on a lock the two share
// in memory, which two real processes would not.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "app/app.h"
#include "app/upload.h"
#include "app/upload_steps.h"
#include "shared/filestore/byte_stream.h"
#include "shared/filestore/file_backend.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/http_client.h"
#include "store/file_store.h"
#include "support/upload_form.h"
#include "utils/fault_points.h"

namespace {

using namespace orvalis;
using namespace orvalis::testing;

const std::string kBoundary = "----ov-processes-4Kd9";

bool haveS3() {
  const char* endpoint = std::getenv("OV_TEST_S3_ENDPOINT");
  return endpoint != nullptr && *endpoint != '\0';
}

class ProcessesApiTest : public orvalis::testing::TwoServersSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartServers({.s3Node = haveS3()}));
    doRolePermissionsMigration(one->app);  // system_user may upload
  }
  // What each server answered to `send(i)`, the two sent at the same moment.
  static std::array<HttpResponse, 2> atOnce(const std::function<HttpResponse(int)>& send) {
    std::array<HttpResponse, 2> answers;
    std::latch go(2);
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
      senders.emplace_back([&, i] {
        go.arrive_and_wait();
        answers[i] = send(i);
      });
    }
    for (auto& t : senders) t.join();
    return answers;
  }

  void SetUp() override {
    ASSERT_NE(two, nullptr);
    ann_ = one->AddUser("Ann");
    auth_ = one->SignIn(ann_);  // a session in the shared Redis: good on both
  }
  void TearDown() override { faults::SetForTests({}); }

  static ApiEnv& server(int i) { return i % 2 == 0 ? *one : *two; }

  // The nodes the uploads go to: a local one and, with the test S3 server, an S3 one, with the
  // parts each takes (an S3 part but the last holds at least 5 MiB).
  struct Node {
    std::string name;
    File root;
    std::size_t partBytes;
    int rounds;
  };
  static std::vector<Node> nodes() {
    std::vector<Node> list{{"local", one->root, 256 * 1024, 40}};
    if (one->s3Root) list.push_back({"s3", *one->s3Root, 5 * 1024 * 1024, 12});
    return list;
  }

  HttpResponse upload(ApiEnv& on, const std::string& query, const FormFields& fields,
                      const std::optional<std::string>& file) {
    HeaderList headers = auth_;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    return HttpClient(on.Port())
        .Post("/api/files/upload" + query, MultipartBody(kBoundary, fields, file), headers);
  }

  // An upload opened on one server with its parts staged through both; its ID.
  std::string staged(const File& folder, const std::string& name,
                     const std::vector<std::string>& parts, std::int64_t total) {
    auto started = upload(*one, "?action=start",
                          {{"path", folder.ID}, {"name", name}, {"type", "text/plain"}}, "");
    EXPECT_EQ(started.status, 200) << started.body;
    if (started.status != 200) return "";
    const std::string id(boost::json::parse(started.body).as_string());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto res = upload(server(static_cast<int>(i)), "",
                        {{"path", folder.ID}, {"id", id}, {"part", PartName(static_cast<int>(i))},
                         {"full_size", std::to_string(total)}},
                        parts[i]);
      EXPECT_EQ(res.status, 200) << res.body;
    }
    return id;
  }

  FormFields finishFields(const File& folder, const std::string& id, std::int64_t total) {
    return {{"path", folder.ID}, {"id", id}, {"full_size", std::to_string(total)}};
  }

  static std::string objectBytes(const File& folder, const std::string& key) {
    auto in = one->app.FileStorageObjects.at(folder.Storage)->ReadFile(key);
    if (!in) return "<missing: " + in.error().text + ">";
    auto bytes = ReadWholeStream(**in);
    return bytes ? *bytes : "<unreadable: " + bytes.error() + ">";
  }
  static std::int64_t recordSize(const std::string& id) {
    auto rows = one->Rows("SELECT size FROM file_cache WHERE id = ?", {id});
    return rows.empty() ? -1 : std::stoll(rows.at(0).at(0));
  }
  static std::size_t count(const std::string& sql, const std::string& id) {
    return std::stoul(one->Rows(sql, {id}).at(0).at(0));
  }

  User ann_;
  HeaderList auth_;
};

// Each round sends the two finishes of one upload at the same moment, one to each server: one
// answers 200 and the other 404 as a second finish does, the upload is composed once (one
// upload activity), and its object holds exactly the bytes sent, at the recorded size.
TEST_F(ProcessesApiTest, TwoFinishesOnTwoServersComposeTheUploadOnce) {
  for (const Node& n : nodes()) {
    SCOPED_TRACE(n.name);
    for (int round = 0; round < n.rounds; ++round) {
      SCOPED_TRACE(round);
      const std::vector<std::string> parts{PatternedBytes(n.partBytes, 2 * round + 1),
                                           PatternedBytes(n.partBytes, 2 * round + 2),
                                           PatternedBytes(777, 3)};
      const std::string sent = parts[0] + parts[1] + parts[2];
      const auto total = static_cast<std::int64_t>(sent.size());
      const std::string id = staged(n.root, "twice-" + std::to_string(round) + ".bin", parts, total);
      ASSERT_FALSE(id.empty());

      const auto answers = atOnce([&](int i) {
        return upload(server(i), "?action=finish", finishFields(n.root, id, total), "x");
      });

      std::array<int, 2> statuses{answers[0].status, answers[1].status};
      std::sort(statuses.begin(), statuses.end());
      ASSERT_EQ(statuses, (std::array<int, 2>{200, 404}))
          << answers[0].body << " / " << answers[1].body;
      const HttpResponse& lost = answers[0].status == 404 ? answers[0] : answers[1];
      EXPECT_EQ(lost.body, "File not found\n");
      EXPECT_TRUE(objectBytes(n.root, id) == sent) << "the stored bytes are not those sent";
      EXPECT_EQ(recordSize(id), total);
      EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE type = 'file_upload' AND item_id = ?",
                      id),
                1u);
      EXPECT_EQ(count("SELECT COUNT(*) FROM upload_parts WHERE upload_id = ?", id), 0u);
    }
  }
}

// The same through a folder link: the visitor's second finish is refused as a finish of a
// finished upload is, and the file holds the bytes sent.
TEST_F(ProcessesApiTest, TwoPublicFinishesOnTwoServersComposeTheUploadOnce) {
  const File folder = one->AddItem(ann_, one->root, "drop-" + ann_.ID, true);
  const std::string body = boost::json::serialize(boost::json::object{
      {"Item", folder.ID}, {"PasswordProtected", false}, {"Password", ""},
      {"Message", ""}, {"AllowDownload", true}, {"AllowUpload", true}});
  auto made = HttpClient(one->Port()).Post("/api/link/share", body, auth_);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token(boost::json::parse(made.body).at("id").as_string());
  auto visit = [&](ApiEnv& on, const std::string& query, const FormFields& fields,
                   const std::optional<std::string>& file) {
    return HttpClient(on.Port())
        .Post("/api/public/upload/" + token + query, MultipartBody(kBoundary, fields, file),
              {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::vector<std::string> parts{PatternedBytes(200 * 1024, round + 10),
                                         PatternedBytes(999, round + 40)};
    const std::string sent = parts[0] + parts[1];
    auto started = visit(*one, "?action=start",
                         {{"name", "pub-" + std::to_string(round)}, {"type", "text/plain"}},
                         std::nullopt);
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id(boost::json::parse(started.body).as_string());
    for (int i = 0; i < 2; ++i) {
      auto res = visit(server(i), "", {{"id", id}, {"part", PartName(i)}}, parts[i]);
      ASSERT_EQ(res.status, 200) << res.body;
    }
    const auto answers = atOnce([&](int i) {
      return visit(server(i), "?action=finish",
                   {{"id", id}, {"full_size", std::to_string(sent.size())}}, std::nullopt);
    });
    std::array<int, 2> statuses{answers[0].status, answers[1].status};
    std::sort(statuses.begin(), statuses.end());
    ASSERT_EQ(statuses, (std::array<int, 2>{200, 403}))
        << answers[0].body << " / " << answers[1].body;
    const HttpResponse& lost = answers[0].status == 403 ? answers[0] : answers[1];
    EXPECT_EQ(lost.body, "You have no permission to upload\n");
    EXPECT_TRUE(objectBytes(folder, id) == sent) << "the stored bytes are not those sent";
    EXPECT_EQ(recordSize(id), static_cast<std::int64_t>(sent.size()));
  }
}

// A finish on one server stopped in the middle of its compose while the other sweeps as if
// every upload were abandoned: the sweep leaves the upload alone, and the finish completes.
TEST_F(ProcessesApiTest, TheSweepOnOneServerLeavesAFinishComposingOnTheOther) {
  for (const Node& n : nodes()) {
    SCOPED_TRACE(n.name);
    const std::vector<std::string> parts{PatternedBytes(n.partBytes, 91), PatternedBytes(500, 92)};
    const std::string sent = parts[0] + parts[1];
    const auto total = static_cast<std::int64_t>(sent.size());
    const std::string id = staged(n.root, "swept-" + n.name + ".bin", parts, total);
    ASSERT_FALSE(id.empty());

    std::mutex m;
    std::condition_variable cv;
    bool composed = false, released = false;
    faults::SetForTests([&](std::string_view at) {
      if (at != "finish.composed") return false;
      std::unique_lock lock(m);
      composed = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return false;
    });
    HttpResponse finished;
    std::thread finisher([&] {
      finished = upload(*one, "?action=finish", finishFields(n.root, id, total), "x");
    });
    bool reached = false;
    {
      std::unique_lock lock(m);
      reached = cv.wait_for(lock, std::chrono::seconds(30), [&] { return composed; });
    }
    std::size_t swept = 0;
    if (reached) {
      const std::int64_t kept = two->app.UnfinishedUploadSeconds;
      two->app.UnfinishedUploadSeconds = -5;  // everything counts as old
      swept = SweepUnfinishedUploads(two->app);
      two->app.UnfinishedUploadSeconds = kept;
    }
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
    finisher.join();
    faults::SetForTests({});

    ASSERT_TRUE(reached) << "the finish never composed: " << finished.body;
    EXPECT_EQ(swept, 0u);
    EXPECT_EQ(finished.status, 200) << finished.body;
    EXPECT_TRUE(objectBytes(n.root, id) == sent) << "the stored bytes are not those sent";
    EXPECT_EQ(recordSize(id), total);
  }
}

// The lock a finish holds is one per upload and shared by every process, whatever the ID
// looks like: one the database could not take as a lock name whole, or one that reads like
// another of our locks.
TEST_F(ProcessesApiTest, AnUploadsFinishLockIsHeldByOneServerAtATime) {
  using std::chrono::seconds;
  const std::string longID(200, 'a');
  struct Case {
    std::string name, id;
  };
  const std::vector<Case> cases{
      {"an ID of ours", "0123456789abcdef0123456789abcdef"},
      {"the longest record ID", std::string(64, 'f')},
      {"longer still", longID},
      {"another long one sharing its start", longID + "b"},
      {"not plain", "\xc3\xa9t\xc3\xa9 'x'; --"},
      {"our sweep's lock name", "orvalis.sweep"},
  };
  FileStore& first = *one->app.Store.File;
  FileStore& second = *two->app.Store.File;
  std::vector<std::unique_ptr<StoreLock>> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mine = upload::FinishLock(first, c.id, seconds(0));
    ASSERT_TRUE(mine && *mine) << (mine ? "held elsewhere" : mine.error().detail);
    auto theirs = upload::FinishLock(second, c.id, seconds(0));
    ASSERT_TRUE(theirs.has_value()) << theirs.error().detail;
    EXPECT_EQ(*theirs, nullptr) << "two servers hold the lock of one upload";
    held.push_back(std::move(*mine));  // kept: the next cases must not be blocked by it
  }
  auto sweep = second.TryLock("orvalis.sweep");
  ASSERT_TRUE(sweep.has_value());
  EXPECT_NE(*sweep, nullptr) << "an upload's lock blocked the sweep's";
  sweep->reset();

  // A finish waits for the holder to let go, and gives up once its wait is over.
  auto late = std::async(std::launch::async,
                         [&] { return upload::FinishLock(second, cases[0].id, seconds(1)); });
  auto gaveUp = late.get();
  ASSERT_TRUE(gaveUp.has_value());
  EXPECT_EQ(*gaveUp, nullptr);
  auto waiting = std::async(std::launch::async,
                            [&] { return upload::FinishLock(second, cases[0].id, seconds(20)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held.front().reset();
  auto got = waiting.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(*got, nullptr) << "the lock was let go, yet the waiting finish never got it";
}

// Lock names are the database server's: another installation on the same server (another
// database) takes the same names without waiting for this one's holders. Names that could not
// be marked with their database are refused.
TEST_F(ProcessesApiTest, LocksAreTheirDatabasesAlone) {
  auto elsewhere = ApiEnv::Start();
  ASSERT_NE(elsewhere, nullptr);
  FileStore& here = *one->app.Store.File;
  FileStore& there = *elsewhere->app.Store.File;
  const std::string upload = "0123456789abcdef0123456789abcdef";
  auto sweep = here.TryLock("orvalis.sweep");
  auto finish = upload::FinishLock(here, upload, std::chrono::seconds(0));
  ASSERT_TRUE(sweep && *sweep && finish && *finish);

  auto otherSweep = there.TryLock("orvalis.sweep");
  ASSERT_TRUE(otherSweep.has_value()) << otherSweep.error().detail;
  EXPECT_NE(*otherSweep, nullptr) << "another database's sweep waits for this one's";
  auto otherFinish = upload::FinishLock(there, upload, std::chrono::seconds(0));
  ASSERT_TRUE(otherFinish.has_value()) << otherFinish.error().detail;
  EXPECT_NE(*otherFinish, nullptr) << "another database's upload waits for this one's";
  auto sameDatabase = two->app.Store.File->TryLock("orvalis.sweep");
  ASSERT_TRUE(sameDatabase.has_value());
  EXPECT_EQ(*sameDatabase, nullptr) << "a second process on this database took the held lock";

  for (const std::string& name : {std::string(), std::string(kLockNameMax + 1, 'x')}) {
    auto refused = here.TryLock(name);
    ASSERT_FALSE(refused.has_value()) << name.size() << " characters";
    EXPECT_EQ(refused.error().kind, StoreError::Kind::Invalid);
  }
  EXPECT_TRUE(here.TryLock(std::string(kLockNameMax, 'x')).value() != nullptr);
}

// Held locks never take the connections their holders' statements need: with more finishes
// holding their locks than the pool has connections, the statements still run.
TEST_F(ProcessesApiTest, HeldFinishLocksLeaveTheStatementsTheirConnections) {
  std::mutex m;
  std::vector<std::unique_ptr<StoreLock>> held;
  // On a thread of its own: a starved pool would block the taking as well as the read.
  auto work = std::async(std::launch::async, [&]() -> std::string {
    for (std::size_t i = 0; i < platform::mysql::PoolOptions{}.maxOpen + 4; ++i) {
      auto lock = upload::FinishLock(*one->app.Store.File, "many-" + std::to_string(i) + ann_.ID,
                                     std::chrono::seconds(0));
      if (!lock || !*lock) return "lock " + std::to_string(i) + " not taken";
      std::lock_guard guard(m);
      held.push_back(std::move(*lock));
    }
    auto found = one->app.Store.File->Find(one->root.ID);
    if (!found) return found.error().detail;
    return found->has_value() ? "" : "the root was not found";
  });
  const bool done = work.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard guard(m);
    held.clear();  // lets a starved pool go on, so that the test ends either way
  }
  EXPECT_TRUE(done) << "the held locks starved the pool";
  EXPECT_EQ(work.get(), "");
}

// Attaches of many files to one task and patches of its title, all at once and split over both
// servers: every attach answered 200 is in the task afterwards, and so is the last title.
TEST_F(ProcessesApiTest, ConcurrentTaskChangesOnTwoServersKeepEveryAttach) {
  auto project = HttpClient(one->Port()).Post("/api/projects/0/create", R"({"title":"Both"})",
                                               auth_);
  ASSERT_EQ(project.status, 200) << project.body;
  const std::string projectID(boost::json::parse(project.body).at("id").as_string());
  const std::string tasks = "/api/projects/" + projectID + "/task";
  auto task = HttpClient(one->Port()).Post(tasks + "/create", R"({"title":"T"})", auth_);
  ASSERT_EQ(task.status, 200) << task.body;
  const std::string taskID(boost::json::parse(task.body).at("id").as_string());

  constexpr int kAttaches = 60;
  constexpr int kPatches = 10;
  std::vector<File> files;
  for (int i = 0; i < kAttaches; ++i) {
    std::string name(1, 't');
    name += std::to_string(i);
    name += '-';
    name += taskID;
    files.push_back(one->AddItem(ann_, one->root, name, false, "x"));
  }
  std::vector<int> attached(kAttaches, 0);
  std::latch go(kAttaches + kPatches);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttaches; ++i) {
    threads.emplace_back([&, i] {
      HttpClient c(server(i).Port());
      go.arrive_and_wait();
      attached[i] = c.Post(tasks + "/" + taskID + "/file/add",
                           R"({"FileID":")" + files[i].ID + R"("})", auth_)
                        .status;
    });
  }
  for (int i = 0; i < kPatches; ++i) {
    threads.emplace_back([&, i] {
      HttpClient c(server(i + 1).Port());
      go.arrive_and_wait();
      auto r = c.Post(tasks + "/" + taskID + "/patch", R"({"Title":"renamed"})", auth_);
      EXPECT_EQ(r.status, 200) << r.body;
    });
  }
  for (auto& t : threads) t.join();

  auto stored = one->Rows("SELECT file_ids, title FROM project_tasks WHERE id = ?", {taskID});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][1], "renamed");
  std::set<std::string> held;
  const boost::json::value ids = boost::json::parse(stored[0][0]);
  for (const auto& v : ids.as_array()) held.insert(std::string(v.as_string()));
  for (int i = 0; i < kAttaches; ++i) {
    EXPECT_EQ(attached[i], 200) << i;
    if (attached[i] == 200) {
      EXPECT_TRUE(held.contains(files[i].ID)) << "attach " << i << " lost";
    }
  }
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kAttaches));
}

}  // namespace
