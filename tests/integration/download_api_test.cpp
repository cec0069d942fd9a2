// GET /api/files/download/{id} over real HTTP, on a local node and on the test S3 server: files
// byte for byte (ranges, conditional requests, the store's redirect), folders as zip archives
// checked with the real unzip, and the download report (notification and activity).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/user_places.h"
#include "shared/filestore/file_backend.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/bytes.h"
#include "support/process.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "utils/lower_case.h"

namespace {

using orvalis::testing::PatternedBytes;
using namespace orvalis;
using orvalis::testing::ApiEnv;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;
using orvalis::testing::RunProcess;

enum class Node { Local, S3 };

const char* nodeName(Node n) { return n == Node::Local ? "local" : "s3"; }

HeaderList with(HeaderList headers, const std::string& name, const std::string& value) {
  headers.emplace_back(name, value);
  return headers;
}

class DownloadApiTest : public orvalis::testing::ApiSuite {
 protected:
  static void SetUpTestSuite() { StartEnv({.s3Node = true, .workDir = ""}); }
  // Every request here makes its own connection.
  void SetUp() override { ASSERT_NE(env_, nullptr); }

  static const File& rootOf(Node n) { return n == Node::Local ? env_->root : *env_->s3Root; }

  static HttpResponse download(const std::string& id, const HeaderList& headers) {
    HttpClient client(env_->Port());
    return client.Get("/api/files/download/" + id, headers);
  }

  // The object behind a redirect of the S3 node, fetched from the store as a browser would.
  static HttpResponse follow(const std::string& location) {
    const std::string prefix = "http://";
    if (!location.starts_with(prefix)) return {0, {}, "not a plain http address: " + location};
    const std::size_t slash = location.find('/', prefix.size());
    const std::string hostPort = location.substr(prefix.size(), slash - prefix.size());
    const std::size_t colon = hostPort.rfind(':');
    HttpClient store(static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1))),
                     hostPort.substr(0, colon));
    return store.Get(location.substr(slash));
  }

  static void removeObject(const File& f) {
    auto removed = env_->app.FileStorageObjects.at(f.Storage)->RemoveFile(f.ID);
    ASSERT_TRUE(removed) << removed.error().text;
  }

  static void exec(const std::string& sql, const platform::mysql::Params& params) {
    auto done = env_->db.Pool()->Exec(sql, params);
    ASSERT_TRUE(done) << done.error().detail;
  }

  static std::vector<std::vector<std::string>> activities(const File& f) {
    return env_->Rows("SELECT type, user_id, parent_id, parameters FROM activity WHERE item_id = ?",
                      {f.ID});
  }

  static std::vector<std::vector<std::string>> notifications(const File& f) {
    return env_->Rows(
        "SELECT receiver, message, notification_type FROM notifications WHERE item_id = ?",
        {f.ID});
  }

  // The suite's name for the shared environment.
  static inline std::unique_ptr<ApiEnv>& env_ = env;
};

// An archive as the real unzip sees it.
struct Unzipped {
  int test = -1;                   // status of unzip -t
  std::vector<std::string> names;  // unzip -Z1, sorted
  std::string testOut;
};

// Runs unzip in a UTF-8 locale so that names come out as stored.
orvalis::testing::ProcessResult unzip(const std::vector<std::string>& args,
                                      const std::string& dir) {
  std::vector<std::string> all{"/usr/bin/env", "LC_ALL=C.UTF-8", "unzip"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProcess(all, dir);
}

Unzipped inspect(const orvalis::testing::TempDir& dir, const std::string& zipBytes) {
  orvalis::testing::WriteFile(dir.path() / "a.zip", zipBytes);
  Unzipped out;
  auto t = unzip({"-t", "a.zip"}, dir.str());
  out.test = t.status;
  out.testOut = t.out + t.err;
  auto list = unzip({"-Z1", "a.zip"}, dir.str());
  std::size_t start = 0;
  while (start < list.out.size()) {
    const std::size_t end = std::min(list.out.find('\n', start), list.out.size());
    if (end > start) out.names.push_back(list.out.substr(start, end - start));
    start = end + 1;
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

std::string entryBytes(const orvalis::testing::TempDir& dir, const std::string& name) {
  return unzip({"-p", "a.zip", name}, dir.str()).out;
}

TEST_F(DownloadApiTest, AFileDownloadsByteIdenticalOnBothNodes) {
  for (Node node : {Node::Local, Node::S3}) {
    SCOPED_TRACE(nodeName(node));
    const User ann = env_->AddUser("Ann");
    const std::string content = PatternedBytes(300 * 1024 + 7, 1);
    const File f = env_->AddItem(ann, rootOf(node), "my file.txt", false, content);

    const HttpResponse res = download(f.ID, env_->SignIn(ann));
    // The name goes out quoted and percent-encoded, on the node and through the store alike.
    const std::string disposition =
        "attachment; filename=\"my file.txt\"; filename*=UTF-8''my%20file.txt";
    if (node == Node::Local) {
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(res.Header("Content-Disposition"), disposition);
      EXPECT_TRUE(res.body == content) << "body differs, " << res.body.size() << " bytes";
    } else {
      ASSERT_EQ(res.status, 307) << res.body;
      const HttpResponse object = follow(res.Header("Location"));
      ASSERT_EQ(object.status, 200) << object.body;
      EXPECT_EQ(object.Header("Content-Disposition"), disposition);
      EXPECT_TRUE(object.body == content) << "object differs, " << object.body.size() << " bytes";
    }
    EXPECT_EQ(activities(f).size(), 1u);
  }
}

TEST_F(DownloadApiTest, OnlyADownloadFromTheFirstByteIsReported) {
  struct Case {
    const char* name;
    const char* header;
    const char* value;
    int status;
    std::size_t bytes;
    bool reported;
  };
  const Case cases[] = {
      {"whole", nullptr, nullptr, 200, 1000, true},
      {"range", "Range", "bytes=0-99", 206, 100, false},
      {"range past the end", "Range", "bytes=5000-", 416, 0, false},
      {"not modified", "If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT", 304, 0, false},
  };
  const User ann = env_->AddUser("Ann");
  const User bob = env_->AddUser("Bob");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const File f = env_->AddItem(ann, env_->root, "r.txt", false, PatternedBytes(1000, 2));
    env_->ShareRow(f, bob, env_->root.ID);
    HeaderList headers = env_->SignIn(ann);
    if (c.header != nullptr) headers = with(headers, c.header, c.value);

    const HttpResponse res = download(f.ID, headers);
    ASSERT_EQ(res.status, c.status) << res.body;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res.body.size(), c.bytes);
    }

    const auto events = activities(f);
    const auto notes = notifications(f);
    if (!c.reported) {
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (std::vector<std::string>{
                             "file_download", ann.ID, env_->root.ID,
                             R"({"name":"r.txt","size":"1000","type":"text/plain"})"}));
    // The one who shares it hears of it; the downloader does not.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], (std::vector<std::string>{bob.ID, "downloaded r.txt", "file_download"}));
  }
}

// A browser revalidating by entity tag gets a save made within the same second as the copy it
// holds, whatever its date says; HEAD answers like GET without the body and reports nothing.
TEST_F(DownloadApiTest, EntityTagsTellSavesApartAndHeadAnswersAsGet) {
  const User ann = env_->AddUser("Ann");
  const File f = env_->AddItem(ann, env_->root, "e.txt", false, "first version");
  const HeaderList auth = env_->SignIn(ann);
  const std::string place = env_->nodeDir + "/" + f.ID;
  struct stat st {};
  ASSERT_EQ(::stat(place.c_str(), &st), 0) << place;
  const auto touch = [&](long nanos) {
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, place.c_str(), times, 0), 0);
  };
  touch(1000);
  const HttpResponse first = download(f.ID, auth);
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.Header("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(download(f.ID, with(auth, "If-None-Match", tag)).status, 304);

  orvalis::testing::WriteFile(place, "other version");  // same length, same second
  touch(2000);
  HeaderList both = with(with(auth, "If-None-Match", tag), "If-Modified-Since",
                         first.Header("Last-Modified"));
  const HttpResponse second = download(f.ID, both);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "other version");
  EXPECT_NE(second.Header("ETag"), tag);
  EXPECT_EQ(second.Header("Last-Modified"), first.Header("Last-Modified"));
  const std::size_t reported = activities(f).size();

  HttpClient client(env_->Port());
  const HttpResponse head = client.Send("HEAD", "/api/files/download/" + f.ID, {}, auth);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), "13");
  EXPECT_EQ(head.Header("ETag"), second.Header("ETag"));
  EXPECT_EQ(activities(f).size(), reported);

  const HttpResponse post = client.Post("/api/files/download/" + f.ID, "", auth);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
}

TEST_F(DownloadApiTest, NamesCannotBreakTheDispositionHeader) {
  const User ann = env_->AddUser("Ann");
  const File file = env_->AddItem(ann, env_->root, "evil\r\nSet-Cookie: x=1\t.txt", false, "x");
  const File folder = env_->AddItem(ann, env_->root, "Re\nports\x7f", true);
  struct Case {
    const File& item;
    const char* disposition;
  };
  for (const Case& c :
       {Case{file, "attachment; filename=\"evil__Set-Cookie: x=1_.txt\"; "
                   "filename*=UTF-8''evil%0D%0ASet-Cookie%3A%20x%3D1%09.txt"},
        Case{folder,
             "attachment; filename=\"Re_ports_.zip\"; filename*=UTF-8''Re%0Aports%7F.zip"}}) {
    SCOPED_TRACE(c.disposition);
    const HttpResponse res = download(c.item.ID, env_->SignIn(ann));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Content-Disposition"), c.disposition);
    EXPECT_FALSE(res.HasHeader("Set-Cookie"));
  }
}

TEST_F(DownloadApiTest, AFolderZipHoldsWhatTheUserMaySeeOnBothNodes) {
  for (Node node : {Node::Local, Node::S3}) {
    SCOPED_TRACE(nodeName(node));
    const User ann = env_->AddUser("Ann");
    const User carl = env_->AddUser("Carl");
    const File docs = env_->AddItem(ann, rootOf(node), "Docs", true);
    const File sub = env_->AddItem(ann, docs, "sub", true);
    (void)env_->AddItem(ann, docs, "empty", true);
    const std::string big = PatternedBytes(300 * 1024 + 3, 3);
    const File a = env_->AddItem(ann, docs, "a.txt", false, "abc");
    (void)env_->AddItem(ann, sub, "big.bin", false, big);
    (void)env_->AddItem(ann, docs, "Ünïcødé ✓.txt", false, "utf8");
    const File trashed = env_->AddItem(ann, docs, "trashed.txt", false, "gone");
    exec("UPDATE file_cache SET trash = 1 WHERE id = ?", {trashed.ID});
    // A path that tries to climb out of the archive keeps only its plain segments.
    const File climber = env_->AddItem(ann, docs, "climb.txt", false, "up");
    exec("UPDATE file_cache SET path = ? WHERE id = ?", {docs.Location() + "/./../..", climber.ID});
    // Another user's items below her folder are hers to take, the shared one (by two share
    // rows) in a single entry.
    const File shared = env_->AddItem(carl, docs, "from-carl.txt", false, "shared");
    env_->ShareRow(shared, ann, docs.ID, "", false, false);
    env_->ShareRow(shared, ann, "elsewhere", "", true, false);
    ASSERT_EQ(env_->Rows("SELECT id FROM file_share WHERE file_id = ?", {shared.ID}).size(), 2u);
    (void)env_->AddItem(carl, docs, "carl-only.txt", false, "private");

    const HttpResponse res = download(docs.ID, env_->SignIn(ann));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Content-Disposition"),
              "attachment; filename=\"Docs.zip\"; filename*=UTF-8''Docs.zip");
    EXPECT_EQ(res.Header("Content-Type"), "application/zip");

    orvalis::testing::TempDir dir("ov-zip");
    const Unzipped zip = inspect(dir, res.body);
    EXPECT_EQ(zip.test, 0) << zip.testOut;
    EXPECT_EQ(zip.names,
              (std::vector<std::string>{"Docs/a.txt", "Docs/carl-only.txt", "Docs/climb.txt",
                                        "Docs/from-carl.txt", "Docs/sub/big.bin",
                                        "Docs/Ünïcødé ✓.txt"}));
    EXPECT_EQ(entryBytes(dir, "Docs/a.txt"), "abc");
    EXPECT_TRUE(entryBytes(dir, "Docs/sub/big.bin") == big);
    EXPECT_EQ(entryBytes(dir, "Docs/from-carl.txt"), "shared");
    EXPECT_EQ(entryBytes(dir, "Docs/carl-only.txt"), "private");
    EXPECT_EQ(entryBytes(dir, "Docs/Ünïcødé ✓.txt"), "utf8");
    // A reader that goes by the local headers alone, never the central directory, takes it too.
    const auto streamed = RunProcess(
        {"/bin/sh", "-c",
         "java " + std::string(ORVALIS_SOURCE_DIR) + "/tests/unit/zip_readers/StreamRead.java" +
             " < a.zip | cut -f1,2 | LC_ALL=C sort"},
        dir.str());
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_EQ(streamed.out, "Docs/a.txt\t3\nDocs/carl-only.txt\t7\nDocs/climb.txt\t2\n"
                            "Docs/from-carl.txt\t6\n"
                            "Docs/sub/big.bin\t" + std::to_string(big.size()) +
                                "\nDocs/Ünïcødé ✓.txt\t4\n");
    EXPECT_EQ(activities(docs).size(), 1u);

    // A recipient of the folder takes only the items shared with him, not the owner's others.
    const User dora = env_->AddUser("Dora");
    env_->ShareRow(docs, dora, docs.Parent);
    env_->ShareRow(a, dora, docs.ID);
    const HttpResponse hers = download(docs.ID, env_->SignIn(dora));
    ASSERT_EQ(hers.status, 200) << hers.body;
    orvalis::testing::TempDir doraDir("ov-zip");
    EXPECT_EQ(inspect(doraDir, hers.body).names, (std::vector<std::string>{"Docs/a.txt"}));
  }
}

TEST_F(DownloadApiTest, ItemsOfOneNameGetEntriesOfTheirOwn) {
  const User ann = env_->AddUser("Ann");
  const File docs = env_->AddItem(ann, env_->root, "Same", true);
  const File subA = env_->AddItem(ann, docs, "sub", true);
  const File subB = env_->AddItem(ann, docs, "Sub", true);
  const std::vector<std::pair<const File*, std::string>> files = {
      {&docs, "report.txt"}, {&docs, "Report.TXT"}, {&docs, "report.txt"},
      {&docs, "notes"},      {&docs, "notes"},      {&docs, ".profile"},
      {&docs, ".profile"},   {&subA, "f.txt"},      {&subB, "f.txt"},
  };
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < files.size(); ++i) {
    contents.push_back("bytes " + std::to_string(i));
    (void)env_->AddItem(ann, *files[i].first, files[i].second, false, contents.back());
  }
  const HttpResponse res = download(docs.ID, env_->SignIn(ann));
  ASSERT_EQ(res.status, 200) << res.body;
  orvalis::testing::TempDir dir("ov-zip");
  const Unzipped zip = inspect(dir, res.body);
  EXPECT_EQ(zip.test, 0) << zip.testOut;
  // Whatever order the items come in, the first of each name keeps it and the others are
  // numbered before their extension, compared without case as most file systems do.
  std::vector<std::string> lower;
  for (const std::string& n : zip.names) lower.push_back(orvalis::utils::LowerCase(n));
  std::sort(lower.begin(), lower.end());
  EXPECT_EQ(lower, (std::vector<std::string>{"same/.profile", "same/.profile (2)", "same/notes",
                                             "same/notes (2)", "same/report (2).txt",
                                             "same/report (3).txt", "same/report.txt",
                                             "same/sub/f (2).txt", "same/sub/f.txt"}));
  std::vector<std::string> unpacked;
  for (const std::string& n : zip.names) unpacked.push_back(entryBytes(dir, n));
  std::sort(unpacked.begin(), unpacked.end());
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(unpacked, contents);
}

TEST_F(DownloadApiTest, AUserRunsOnlyAFewArchivesAtOnce) {
  const User ann = env_->AddUser("Ann");
  const User bob = env_->AddUser("Bob");
  const File annsFolder = env_->AddItem(ann, env_->root, "Mine", true);
  (void)env_->AddItem(ann, annsFolder, "a.txt", false, "a");
  const File bobsFolder = env_->AddItem(bob, env_->root, "His", true);
  auto& slots = *env_->app.Server.ArchiveSlots;
  const auto& counters = env_->app.Store.Counters;
  // Archives still being written hold their places.
  auto one = slots.TryTake(counters, ann.ID);
  auto two = slots.TryTake(counters, ann.ID);
  ASSERT_TRUE(one && two);
  const HttpResponse refused = download(annsFolder.ID, env_->SignIn(ann));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too many archives at once\n");
  EXPECT_EQ(download(bobsFolder.ID, env_->SignIn(bob)).status, 200);
  two.reset();
  // The place goes back to Redis on its keeper's thread, a moment after the reset.
  HttpResponse again;
  orvalis::testing::WaitUntil(
      [&] {
        again = download(annsFolder.ID, env_->SignIn(ann));
        return again.status == 200;
      },
      std::chrono::seconds(2));
  EXPECT_EQ(again.status, 200);
  // The archive gives its place back once its stream has ended, a moment after the answer.
  std::shared_ptr<void> back;
  orvalis::testing::WaitUntil(
      [&] {
        back = slots.TryTake(counters, ann.ID);
        return back != nullptr;
      },
      std::chrono::seconds(1));
  EXPECT_NE(back, nullptr);
}

TEST_F(DownloadApiTest, AnEmptyFolderIsAnEmptyArchive) {
  const User ann = env_->AddUser("Ann");
  const File docs = env_->AddItem(ann, env_->root, "Nothing", true);
  (void)env_->AddItem(ann, docs, "inner", true);
  const HeaderList auth = env_->SignIn(ann);
  // A HEAD of the folder answers its headers, writes no archive and reports nothing.
  HttpClient client(env_->Port());
  const HttpResponse head = client.Send("HEAD", "/api/files/download/" + docs.ID, {}, auth);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.Header("Content-Disposition").find("Nothing.zip"), std::string::npos);
  EXPECT_TRUE(activities(docs).empty());
  const HttpResponse res = download(docs.ID, auth);
  ASSERT_EQ(res.status, 200) << res.body;
  // The HEAD answers every header its GET does, the type the GET's first bytes give included.
  for (const char* name : {"Content-Type", "Content-Disposition", "Cache-Control", "Vary"}) {
    EXPECT_EQ(head.Header(name), res.Header(name)) << name;
  }

  EXPECT_EQ(activities(docs).size(), 1u);
  // Only the end record: unzip calls that an empty zipfile, a warning (1) and not an error.
  EXPECT_EQ(res.body, std::string("PK\x05\x06") + std::string(18, '\0'));
  orvalis::testing::TempDir dir("ov-zip");
  const Unzipped zip = inspect(dir, res.body);
  EXPECT_EQ(zip.test, 1) << zip.testOut;
  EXPECT_NE(zip.testOut.find("zipfile is empty"), std::string::npos) << zip.testOut;

  (void)env_->AddItem(ann, docs, "one.txt", false, "1");
  const HttpResponse fullHead = client.Send("HEAD", "/api/files/download/" + docs.ID, {}, auth);
  EXPECT_EQ(fullHead.Header("Content-Type"), "application/zip");
  EXPECT_EQ(download(docs.ID, auth).Header("Content-Type"), "application/zip");
}

TEST_F(DownloadApiTest, RefusalsAndEarlyFailuresAreErrorAnswersAndNotReported) {
  const User ann = env_->AddUser("Ann");
  const User carl = env_->AddUser("Carl");
  const File carlsFolder = env_->AddItem(carl, env_->root, "Private", true);
  (void)env_->AddItem(carl, carlsFolder, "p.txt", false, "p");
  const File carlsFile = env_->AddItem(carl, env_->root, "p2.txt", false, "p");
  // Folders whose only object is missing: on S3 that shows only when the object is read.
  const File brokenLocal = env_->AddItem(ann, env_->root, "BrokenLocal", true);
  removeObject(env_->AddItem(ann, brokenLocal, "gone.txt", false, "x"));
  const File brokenS3 = env_->AddItem(ann, *env_->s3Root, "BrokenS3", true);
  removeObject(env_->AddItem(ann, brokenS3, "gone.txt", false, "x"));

  struct Case {
    const char* name;
    std::string id;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"unknown item", "0123456789abcdef0123456789abcdef", 404, "File not found\n"},
      {"another user's folder", carlsFolder.ID, 404, "File not found\n"},
      {"another user's file", carlsFile.ID, 404, "File not found\n"},
      {"missing first object, local", brokenLocal.ID, 400, "Failed to archive file\n"},
      {"missing first object, s3", brokenS3.ID, 400, "Failed to archive file\n"},
  };
  const HeaderList session = env_->SignIn(ann);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse res = download(c.id, session);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_FALSE(res.HasHeader("Content-Disposition"));
    EXPECT_TRUE(env_->Rows("SELECT id FROM activity WHERE item_id = ?", {c.id}).empty());
  }
}

TEST_F(DownloadApiTest, AFailurePartWayCutsTheAnswer) {
  const User ann = env_->AddUser("Ann");
  const User carl = env_->AddUser("Carl");
  const File docs = env_->AddItem(ann, env_->root, "Half", true);
  // The user's own rows come before the shared ones: the first entry goes out whole (more than
  // the server buffers), then the shared item's object is missing.
  (void)env_->AddItem(ann, docs, "first.bin", false, PatternedBytes(512 * 1024, 4));
  const File lost = env_->AddItem(carl, docs, "lost.txt", false, "x");
  env_->ShareRow(lost, ann, docs.ID);
  removeObject(lost);

  const HttpResponse res = download(docs.ID, env_->SignIn(ann));
  // The exchange fails: the client never holds a complete answer with a cut archive in it.
  EXPECT_EQ(res.status, 0) << res.status << " " << res.body.size() << " bytes";
  HttpClient again(env_->Port());
  EXPECT_EQ(again.Get("/api/files/download/" + docs.ID).status, 401);
}

// A record whose object the node lacks (lost, or a disk not mounted) answers 404 and says so
// in the log, naming the node and the file.
TEST_F(DownloadApiTest, AnObjectTheNodeLacksIsLogged) {
  const User ann = env_->AddUser("Ann");
  const File f = env_->AddItem(ann, env_->root, "gone.txt", false, "bytes");
  const HeaderList auth = env_->SignIn(ann);
  ASSERT_EQ(::unlink((env_->nodeDir + "/" + f.ID).c_str()), 0);
  orvalis::testing::StderrCapture log;
  EXPECT_EQ(download(f.ID, auth).status, 404);
  EXPECT_NE(log.Text().find("lacks the object of file"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find(f.ID), std::string::npos) << log.Text();
}

}  // namespace
