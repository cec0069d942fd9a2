// The statistics dashboards over real HTTP: the exact figures of a small known data set read by
// an administrator in a zone 14 hours ahead of UTC (so local days and UTC days differ), who may
// look at whom, the refusals, and answers that keep every key when reads fail.
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "store/activity_store.h"
#include "store/user_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/stderr_capture.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace {

using orvalis::User;
using orvalis::testing::ApiSuite;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpResponse;
using orvalis::testing::StderrCapture;

// Instants on the clock of Pacific/Kiritimati (UTC+14 all year), as Unix seconds.
constexpr std::int64_t kMar14 = 1773396000;        // 2026-03-14 00:00 local (03-13 10:00 UTC)
constexpr std::int64_t kMar15 = 1773482400;        // 2026-03-15 00:00 local
constexpr std::int64_t kMar14at0930 = 1773430200;  // 09:30 local
constexpr std::int64_t kMar14at1015 = 1773432900;  // 10:15 local
constexpr std::int64_t kMar14at1200 = 1773439200;  // 12:00 local
constexpr std::int64_t kMar14at2330 = 1773480600;  // 23:30 local, 09:30 UTC on the 14th
constexpr std::int64_t kMar14at2359 = 1773482399;  // 23:59:59 local
constexpr std::int64_t kMar15at0030 = 1773484200;  // 00:30 local, 10:30 UTC on the 14th too
constexpr std::int64_t kMar13at1200 = 1773352800;  // the day before, 12:00 local
constexpr std::int64_t kJan1 = 1767218400;         // 2026-01-01 12:00 local
constexpr std::int64_t kMar1 = 1772272800;         // 2026-03-01 00:00 local
constexpr std::int64_t kApr1 = 1774951200;         // 2026-04-01 00:00 local

const char* const kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// Joins the keys in the object's own iteration order, each followed by a comma, so comparing with
// a literal checks both which keys are present and their order; an empty object gives "".
std::string keysOf(const boost::json::object& o) {
  std::string out;
  for (const auto& kv : o) out += std::string(kv.key()) + ",";
  return out;
}

class StatisticsApiTest : public ApiSuite {
 protected:
  // A user whose manual zone is `zone`.
  static User userInZone(const std::string& name, const std::string& role,
                         const std::string& zone) {
    // The timezone is stored as a JSON text whose values are all strings, including the "false"
    // for the automatic switch, so the manual zone is the one applied.
    User u = env->AddUser(name, "Tester", role);
    const std::string tz = boost::json::serialize(boost::json::object{
        {"automaticTimezone", ""}, {"manualTimezone", zone}, {"useAutomaticTimezone", "false"}});
    // A failed update is only an EXPECT, so the user is still returned with whatever zone it had,
    // and the later bucket checks fail as well.
    auto done = env->app.Store.User->UpdateTimezone(u.ID, tz);
    EXPECT_TRUE(done) << done.error().detail;
    return u;
  }

  // A file_cache row below the local drive root, created at `created`.
  static std::string item(const User& owner, const std::string& type, std::int64_t size,
                          std::int64_t created, bool trashed = false) {
    // Values are positional and must follow the table's column order; every item hangs directly
    // under the environment's root on its storage, all with the path "/x", and the new ID is
    // passed three times.
    const std::string id = orvalis::utils::NewID();
    // Only the directory MIME type marks the row as a folder.
    const bool folder = type == "inode/directory";
    env->Rows("INSERT INTO file_cache VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
              {id, owner.ID, env->root.ID, env->root.Storage, "/x", id, id, size, type, folder,
               false, created, created, trashed});
    return id;
  }

  static std::string event(const User& u, const std::string& type, const std::string& itemID,
                           std::int64_t created, const std::string& app = "files") {
    const std::string id = orvalis::utils::NewID();
    // Positional insert as well: the user's ID is passed twice, the data column is an empty JSON
    // object, and every event points at the environment's root.
    env->Rows("INSERT INTO activity VALUES(?,?,?,?,?,?,?,?,?)",
              {id, app, type, u.ID, u.ID, itemID, env->root.ID, "{}", created});
    return id;
  }

  HttpResponse stats(const User& as, const std::string& query) {
    // Signs in again for each request, so every call is made as `as`.
    return client_->Get("/api/statistics?" + query, env->SignIn(as));
  }

  boost::json::object dashboard(const User& as, const std::string& query) {
    const auto res = stats(as, query);
    EXPECT_EQ(res.status, 200) << query << ": " << res.body;
    // On any status other than 200 an empty object comes back, so a later at() throws and fails
    // the test instead of reading a missing key.
    if (res.status != 200) return {};
    return boost::json::parse(res.body).as_object();
  }

  // Query suffix with both ends as decimal Unix seconds; callers prepend app, time and id.
  static std::string window(std::int64_t start, std::int64_t end) {
    return "&start=" + std::to_string(start) + "&end=" + std::to_string(end);
  }
};

// Key order the files dashboard must produce; the trailing comma matches what keysOf builds.
constexpr const char* kFilesKeys =
    "downloads,uploads,shares,created,deleted,largestFiles,recentActivity,typeCount,"
    "activityTypeCount,storageSize,";

// Ann's known data set read by an administrator in UTC+14: hour buckets are local hours, both ends
// of the window are exclusive, and recentActivity does not follow the window.
TEST_F(StatisticsApiTest, TheFilesDashboardOfAKnownDataSetInAFarZone) {
  const User kiri = userInZone("Kiri", "system_admin", "Pacific/Kiritimati");
  const User ann = env->AddUser("Ann");
  const User bob = env->AddUser("Bob");

  // Ann's files of the local day, one of each kind, and some that must not count.
  const std::string pdf = item(ann, "application/pdf", 500, kMar14at0930);
  const std::string song = item(ann, "audio/ogg", 400, kMar14at0930);
  const std::string clip = item(ann, "video/ogg", 300, kMar14at0930);
  const std::string png = item(ann, "image/png", 200, kMar14at0930);
  const std::string bin = item(ann, "application/octet-stream", 100, kMar14at0930);
  // With five entries in largestFiles, this 50-byte file is the first one left out.
  item(ann, "text/plain", 50, kMar14at0930);  // sixth largest
  // At 900 bytes it would be the largest, but being trashed keeps it out of largestFiles, while
  // typeCount still counts it under doc.
  const std::string docx = item(ann, kDocx, 900, kMar14at0930, /*trashed=*/true);
  const std::string folder = item(ann, "inode/directory", 0, kMar14at0930);
  item(ann, "cloud#drive", 0, kMar14at0930);    // a storage root counts nowhere
  item(ann, "text/plain", 50, kMar13at1200);    // outside the window
  item(bob, "application/pdf", 700, kMar14at0930);  // somebody else's

  // The window opens one second before local midnight, so with exclusive ends the first counted
  // instant is 00:00:00 local.
  const std::int64_t start = kMar14 - 1, end = kMar15;
  event(ann, "file_upload", pdf, start + 1);            // 00:00:00 local
  event(ann, "file_upload", png, kMar14at0930);
  event(ann, "file_upload", docx, kMar14at2330);
  // Still counted in uploads at hour 12, but with no file row it adds nothing to
  // activityTypeCount.
  event(ann, "file_upload", "gone", kMar14at1200);      // its file no longer exists
  event(ann, "file_upload", pdf, start);                // exactly at either end: outside
  event(ann, "file_upload", pdf, end);
  event(ann, "file_download", pdf, kMar14at1015);
  event(ann, "file_create", folder, kMar14at2359);
  event(ann, "file_create", song, kMar14at2359);
  // The only share falls outside the window, so shares stays empty.
  event(ann, "file_share", clip, kMar13at1200);         // the day before
  // Of Ann's eleven files events this is the oldest, so it is the one dropped from the ten in
  // recentActivity.
  const std::string oldest = event(ann, "file_download", pdf, kJan1);
  // Newer than every other event, but it belongs to projects, so recentActivity, which lists only
  // files events, still starts at `end`.
  event(ann, "task_create", "t1", kMar15 + 100, "projects");  // newest, but no file event
  // Bob's event is not Ann's to count, except per type of her files, which go by owner.
  event(bob, "file_delete", pdf, kMar14at1200);

  const auto d = dashboard(kiri, "app=files&time=today&id=" + ann.ID + window(start, end));
  EXPECT_EQ(keysOf(d), kFilesKeys);
  const auto json = [](const char* text) { return boost::json::parse(text); };
  // Hours from the window's events: start+1 gives 0, the PNG upload at 09:30 gives 9, the missing
  // file gives 12 and the document at 23:30 gives 23; hours without events have no key.
  EXPECT_EQ(d.at("uploads"), json(R"({"0":1,"9":1,"12":1,"23":1})"));
  EXPECT_EQ(d.at("downloads"), json(R"({"10":1})"));
  // The folder and the song are both created at 23:59:59, so hour 23 holds 2.
  EXPECT_EQ(d.at("created"), json(R"({"23":2})"));
  EXPECT_EQ(d.at("shares"), json("{}"));
  EXPECT_EQ(d.at("deleted"), json("{}"));
  // Only Ann's rows count: Bob's PDF leaves pdf at 1, the trashed document makes doc 1, and the
  // out-of-window text file leaves text at 1. With the storage root counted nowhere, other's 2 are
  // the octet-stream file and the folder.
  EXPECT_EQ(d.at("typeCount"),
            json(R"({"doc":1,"xls":0,"ppt":0,"video":1,"image":1,"audio":1,"text":1,"pdf":1,)"
                 R"("other":2})"));
  // The key order differs from typeCount's, and kinds with no events are empty objects. pdf gets
  // Bob's delete, the 10:15 download and the 00:00 upload, while the uploads at either end and the
  // January download are not counted.
  EXPECT_EQ(d.at("activityTypeCount"),
            json(R"({"doc":{"file_upload":1},"xls":{},"ppt":{},"text":{},)"
                 R"("image":{"file_upload":1},"video":{},"audio":{"file_create":1},)"
                 R"("pdf":{"file_delete":1,"file_download":1,"file_upload":1}})"));

  std::vector<std::string> largest;
  for (const auto& f : d.at("largestFiles").as_array()) {
    largest.emplace_back(f.at("id").as_string());
  }
  // Five IDs by falling size: the trashed document and Bob's PDF do not appear.
  EXPECT_EQ(largest, (std::vector<std::string>{pdf, song, clip, png, bin}));

  const auto& recent = d.at("recentActivity").as_array();
  // An ASSERT, so recent[0] below exists.
  ASSERT_EQ(recent.size(), 10u);
  // Each entry must be no newer than the one before it.
  std::int64_t previous = INT64_MAX;
  for (const auto& a : recent) {
    EXPECT_EQ(a.at("App").as_string(), "files");
    EXPECT_EQ(a.at("UserID").as_string(), ann.ID);
    EXPECT_NE(a.at("ID").as_string(), oldest);
    EXPECT_LE(a.at("Created").as_int64(), previous);
    previous = a.at("Created").as_int64();
  }
  // The newest entry is the upload exactly at `end`, which is outside the window.
  EXPECT_EQ(recent[0].as_object().at("Created").as_int64(), end);
}

// Two uploads on the same UTC day fall on two local days in Kiritimati; every bucket key must
// follow the zone of the requester.
TEST_F(StatisticsApiTest, BucketsFollowTheRequestersZoneAcrossTheDayBoundary) {
  const User kiri = userInZone("Kiri", "system_admin", "Pacific/Kiritimati");
  const User utc = userInZone("Uma", "system_admin", "UTC");
  const User ann = env->AddUser("Ann");
  // One UTC day (the 14th), two local days in Kiritimati.
  event(ann, "file_upload", "a", kMar14at2330);
  event(ann, "file_upload", "b", kMar15at0030);

  struct Case {
    const User* as;
    std::string time;
    std::int64_t start, end;
    std::string uploads;
  };
  // "today" keys by hour, "month" by day of month, "year" and an empty time by month number.
  // Kiritimati gives 23 and 0, or the 14th and 15th; UTC gives 9 and 10, or both on the 14th.
  const std::vector<Case> cases{
      {&kiri, "today", kMar14at2330 - 3600, kMar15at0030 + 1, R"({"0":1,"23":1})"},
      {&utc, "today", kMar14at2330 - 3600, kMar15at0030 + 1, R"({"9":1,"10":1})"},
      {&kiri, "month", kMar1, kApr1, R"({"14":1,"15":1})"},
      {&utc, "month", kMar1, kApr1, R"({"14":2})"},
      {&kiri, "year", kMar1, kApr1, R"({"3":2})"},
      {&kiri, "", kMar1, kApr1, R"({"3":2})"},
      {&kiri, "month", kApr1, kApr1 + 86400, "{}"},  // no rows: no buckets, not zeros
  };
  for (const Case& c : cases) {
    const auto d = dashboard(*c.as, "app=files&time=" + c.time + "&id=" + ann.ID +
                                        window(c.start, c.end));
    // The message names the requester and the time, so a failing case can be told apart.
    EXPECT_EQ(d.at("uploads"), boost::json::parse(c.uploads)) << c.as->Username << " " << c.time;
  }
}

// A non-administrator is held to his own figures whatever id he sends; an administrator gets the
// selected user, or everybody with "all".
TEST_F(StatisticsApiTest, OnlyAdministratorsSeeOtherUsersOrEverybody) {
  const User ann = env->AddUser("Ann");
  const User bob = env->AddUser("Bob");
  event(ann, "file_upload", "a", kMar14at1200);
  event(bob, "file_upload", "b", kMar14at0930);
  // "year" buckets by month, so both March uploads land under "3".
  const std::string w = "&time=year" + window(kMar1, kApr1);

  // Bob asking for Ann, or for everybody, gets his own figures.
  for (const std::string& who : {ann.ID, std::string("all")}) {
    const auto d = dashboard(bob, "app=files&id=" + who + w);
    // Only Bob's own upload is counted, whichever id he sent.
    EXPECT_EQ(d.at("uploads"), boost::json::parse(R"({"3":1})")) << who;
    ASSERT_EQ(d.at("recentActivity").as_array().size(), 1u);
    EXPECT_EQ(d.at("recentActivity").as_array()[0].at("UserID").as_string(), bob.ID);
  }
  // The storage size is that of the selected user's own items; the whole tree for everybody.
  env->AddItem(ann, env->root, "ann.bin", false, std::string(300, 'a'));
  const User admin = env->AddUser("Root", "Admin", "system_admin");
  const auto forAnn = dashboard(admin, "app=files&id=" + ann.ID + w);
  const auto forBob = dashboard(admin, "app=files&id=" + bob.ID + w);
  EXPECT_EQ(forAnn.at("storageSize").as_int64(), 300);
  // Bob owns no items, so his size is 0 and not null.
  EXPECT_EQ(forBob.at("storageSize").as_int64(), 0);
  const auto forAll = dashboard(admin, "app=files&id=all" + w);
  // For everybody the size is the sum over the whole table, compared as text because Rows returns
  // text.
  const auto total = env->Rows("SELECT COALESCE(SUM(size), 0) FROM file_cache");
  EXPECT_EQ(std::to_string(forAll.at("storageSize").as_int64()), total.at(0).at(0));
}

// An unknown or empty user ID and start or end values that are not plain integers are refused with
// 400; an unknown or missing app gives 200 with a JSON null body.
TEST_F(StatisticsApiTest, RefusalsAndUnknownDashboards) {
  const User admin = env->AddUser("Root", "Admin", "system_admin");
  const std::string w = window(kMar1, kApr1);
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"app=files&id=" + orvalis::utils::NewID() + w, 400, "Bad request\n"},
      {"app=files&id=" + w, 400, "Bad request\n"},
      {"app=files&id=all&start=abc&end=5", 400, "Bad request\n"},
      {"app=files&id=all&start=5&end=", 400, "Bad request\n"},
      {"app=files&id=all&start=%2B-5&end=5", 400, "Bad request\n"},  // a sign after the sign
      {"app=files&id=all&start=0&end=%2B-5", 400, "Bad request\n"},
      {"app=calendar&id=all" + w, 200, "null\n"},
      {"id=all" + w, 200, "null\n"},
  };
  for (const Case& c : cases) {
    const auto res = stats(admin, c.query);
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
  }
  const auto anonymous = client_->Get("/api/statistics?app=files&id=all" + w);
  // Without a session the request is refused with 401.
  EXPECT_EQ(anonymous.status, 401);
  // Only GET is served on this path; POST gets 405.
  EXPECT_EQ(client_->Post("/api/statistics", "{}", env->SignIn(admin)).status, 405);
}

TEST_F(StatisticsApiTest, TheProjectsDashboard) {
  const User kiri = userInZone("Kiri", "system_admin", "Pacific/Kiritimati");
  const User ann = env->AddUser("Ann");
  const std::string project = orvalis::utils::NewID();
  // Positional insert into project_tasks: Ann's ID, the status and the trashed flag are the only
  // values that vary.
  auto task = [&](const std::string& status, bool trashed) {
    env->Rows("INSERT INTO project_tasks VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
              {orvalis::utils::NewID(), "task", "", project, "T", "", "null", "", "", "",
               ann.ID, "", status, 1, 1, trashed});
  };
  task("open", false);
  task("open", true);  // trashed tasks count too
  task("completed", false);
  // 23:30 local on the 14th, so "created" is keyed "14" for a Kiritimati reader.
  event(ann, "task_create", "t", kMar14at2330, "projects");
  // 00:30 local falls on the 15th, though still on the 14th in UTC.
  event(ann, "task_status_complete", "t", kMar15at0030, "projects");

  const auto d = dashboard(kiri, "app=projects&time=month&id=" + ann.ID + window(kMar1, kApr1));
  EXPECT_EQ(keysOf(d), "taskCount,created,completed,closed,");
  EXPECT_EQ(d.at("taskCount"), boost::json::parse(R"({"completed":1,"open":2})"));
  EXPECT_EQ(d.at("created"), boost::json::parse(R"({"14":1})"));
  EXPECT_EQ(d.at("completed"), boost::json::parse(R"({"15":1})"));
  // No close event was written, so closed is an empty map.
  EXPECT_EQ(d.at("closed"), boost::json::parse("{}"));
}

// A zone name that cannot be loaded empties the five time-bucket maps but leaves every key and the
// figures that do not depend on the zone.
TEST_F(StatisticsApiTest, AZoneThatCannotBeLoadedEmptiesOnlyTheBucketMaps) {
  const User lost = userInZone("Lost", "system_admin", "Mars/Olympus");
  const User ann = env->AddUser("Ann");
  item(ann, "application/pdf", 10, kMar14at0930);
  event(ann, "file_upload", "a", kMar14at0930);
  const auto d = dashboard(lost, "app=files&time=today&id=" + ann.ID + window(kMar1, kApr1));
  EXPECT_EQ(keysOf(d), kFilesKeys);
  for (const char* key : {"downloads", "uploads", "shares", "created", "deleted"}) {
    // The bucket maps come back as JSON null, not as empty objects.
    EXPECT_TRUE(d.at(key).is_null()) << key;
  }
  EXPECT_EQ(d.at("typeCount").at("pdf"), 1);
  EXPECT_EQ(d.at("recentActivity").as_array().size(), 1u);
}

// Nothing calls it yet; it counts users by today's events in the asker's zone.
TEST_F(StatisticsApiTest, RecentUserCountSplitsEveryUserByTodaysEvents) {
  const User kiri = userInZone("Kiri", "system_admin", "Pacific/Kiritimati");
  const User ann = env->AddUser("Ann");
  // Two events by the same user, so active counts users and not events.
  event(ann, "file_upload", "a", orvalis::utils::Now());
  event(ann, "file_download", "a", orvalis::utils::Now());
  // Kiri's only event is long ago, so Kiri counts as inactive.
  event(kiri, "file_upload", "b", kMar14at0930);  // long ago
  auto counts = env->app.Store.Activity->GetRecentUserCount(kiri);
  ASSERT_TRUE(counts) << counts.error().detail;
  const auto users = std::stoll(env->Rows("SELECT COUNT(*) FROM users").at(0).at(0));
  EXPECT_EQ(counts->at("active"), 1);
  // Every other user in the table counts as inactive, including users from other tests.
  EXPECT_EQ(counts->at("inactive"), users - 1);
}

// Last in the file: it takes the tables away for a while.
TEST_F(StatisticsApiTest, FailingReadsKeepEveryKeyAndAreLoggedByName) {
  const User admin = env->AddUser("Root", "Admin", "system_admin");
  const auto session = env->SignIn(admin);  // before the tables go
  // Renaming the tables makes every read of them fail; they are renamed back before the first
  // ASSERT, so a failing check cannot leave them missing for other tests.
  env->Rows("RENAME TABLE activity TO activity_away, file_cache TO file_cache_away, "
            "project_tasks TO project_tasks_away");
  const std::string w = "&time=today&id=all" + window(kMar1, kApr1);
  // Captures stderr only while the two requests run, so the log checked below is theirs.
  StderrCapture capture;
  const auto files = client_->Get("/api/statistics?app=files" + w, session);
  const auto projects = client_->Get("/api/statistics?app=projects" + w, session);
  const std::string log = capture.Text();
  env->Rows("RENAME TABLE activity_away TO activity, file_cache_away TO file_cache, "
            "project_tasks_away TO project_tasks");

  ASSERT_EQ(files.status, 200) << files.body;
  const auto d = boost::json::parse(files.body).as_object();
  EXPECT_EQ(keysOf(d), kFilesKeys);
  for (const char* key :
       {"downloads", "uploads", "shares", "created", "deleted", "largestFiles", "recentActivity"}) {
    EXPECT_TRUE(d.at(key).is_null()) << key;
  }
  // storageSize falls back to 0, not to null.
  EXPECT_EQ(d.at("storageSize"), 0);
  const auto& types = d.at("typeCount").as_object();
  EXPECT_EQ(keysOf(types), "doc,xls,ppt,video,image,audio,text,pdf,other,");
  // typeCount keeps all nine kinds with zero counts, while activityTypeCount below keeps its eight
  // kinds as nulls.
  for (const auto& kv : types) EXPECT_EQ(kv.value(), 0) << kv.key();
  const auto& activity = d.at("activityTypeCount").as_object();
  EXPECT_EQ(keysOf(activity), "doc,xls,ppt,text,image,video,audio,pdf,");
  for (const auto& kv : activity) EXPECT_TRUE(kv.value().is_null()) << kv.key();

  ASSERT_EQ(projects.status, 200) << projects.body;
  const auto p = boost::json::parse(projects.body).as_object();
  EXPECT_EQ(keysOf(p), "taskCount,created,completed,closed,");
  for (const auto& kv : p) EXPECT_TRUE(kv.value().is_null()) << kv.key();

  // Each failed read is logged under its key in quotes, and nested figures under a dotted name
  // such as typeCount.other.
  for (const char* name : {"downloads", "largestFiles", "recentActivity", "storageSize",
                           "typeCount.other", "activityTypeCount.pdf", "taskCount", "closed"}) {
    EXPECT_NE(log.find("\"" + std::string(name) + "\""), std::string::npos) << name;
  }
}

}  // namespace
