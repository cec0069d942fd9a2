// The activity log over real HTTP: writing events, a file's or folder's history and the type
// view with its window and its rule for non-administrators.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/api_env.h"
#include "support/api_suite.h"
#include "utils/utils.h"

namespace {

using namespace orvalis;
using orvalis::testing::ApiSuite;
using orvalis::testing::HeaderList;


// Runs against the suite's shared server env; events are written straight into the table so that
// their times and parents can be chosen exactly.
class ActivityApiTest : public ApiSuite {
 protected:
  // An event written straight into the table, at a chosen time.
  static std::string event(const User& u, const std::string& type, const std::string& item,
                           const std::string& parent, std::int64_t created,
                           const std::string& parameters = "{}") {
    // Nine positional values in the table's column order: a new ID, "files", the type, the user's
    // ID twice, item, parent, parameters and time. The ID is returned so that expectations can
    // name the row.
    const std::string id = utils::NewID();
    auto r = env->db.Pool()->Exec("INSERT INTO activity VALUES(?,?,?,?,?,?,?,?,?)",
                                  {id, "files", type, u.ID, u.ID, item, parent, parameters,
                                   created});
    EXPECT_TRUE(r) << r.error().detail;
    return id;
  }

  // A non-200 answer is recorded and turned into an empty array, so the caller's list comparison
  // fails instead of parse throwing on an error body.
  boost::json::array getList(const std::string& target, const HeaderList& session) {
    const auto res = client_->Get(target, session);
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    if (res.status != 200) return {};
    return boost::json::parse(res.body).as_array();
  }

  static std::vector<std::string> ids(const boost::json::array& list) {
    std::vector<std::string> out;
    // Keeps the server's order, so comparing these lists also checks sorting.
    for (const auto& a : list) out.emplace_back(a.at("ID").as_string());
    return out;
  }
};

TEST_F(ActivityApiTest, AFolderListsItsChildrenNewestFirstThenItselfButNoGrandchildren) {
  const User ann = env->AddUser("Ann", "Lee");
  const File folder = env->AddItem(ann, env->root, "Reports", true);
  const File sub = env->AddItem(ann, folder, "2023", true);
  const File doc = env->AddItem(ann, sub, "summary.txt", false, "x");
  const File top = env->AddItem(ann, folder, "plan.txt", false, "y");

  // Times 100, 200, 50 and 300: two children of the folder, the folder's own event, and a
  // grandchild's event under sub.
  const auto childOld = event(ann, "file_create", sub.ID, folder.ID, 100);
  const auto childNew = event(ann, "file_upload", top.ID, folder.ID, 200);
  const auto own = event(ann, "file_create", folder.ID, env->root.ID, 50);
  event(ann, "file_upload", doc.ID, sub.ID, 300);  // a grandchild's event

  const auto session = env->SignIn(ann);
  const auto history = getList("/api/activity/file/" + folder.ID, session);
  // The newest child comes first, then the folder's own event; the grandchild's event at 300 is
  // left out although it is the newest.
  EXPECT_EQ(ids(history), (std::vector<std::string>{childNew, childOld, own}));
  ASSERT_FALSE(history.empty());
  // UserName joins the first and last name.
  EXPECT_EQ(history[0].at("UserName").as_string(), "Ann Lee");
  EXPECT_EQ(history[0].at("AffectedUser").as_string(), ann.ID);

  // A file's history holds its own events only.
  EXPECT_EQ(ids(getList("/api/activity/file/" + top.ID, session)),
            (std::vector<std::string>{childNew}));
}

TEST_F(ActivityApiTest, WrittenParametersAreSortedWithTheSizeAsText) {
  const User ann = env->AddUser("Ann", "Lee");
  const File doc = env->AddItem(ann, env->root, "big.bin", false, "z");
  File f = doc;
  f.Size = 1024;
  f.Type = "application/octet-stream";
  // The size is given as the text "1024", which must match what FileActivityParameters produces
  // from the numeric Size.
  boost::json::object p{{"type", f.Type}, {"name", f.DisplayName}, {"size", "1024"}};
  CreateActivity(env->app, ann.ID, "files", "file_upload", env->root.ID, doc.ID, p);
  CreateActivity(env->app, ann.ID, "files", "file_download", env->root.ID, doc.ID,
                 FileActivityParameters(f, true));

  // ORDER BY type DESC puts file_upload before file_download.
  const auto rows = env->Rows(
      "SELECT parameters, user_id, affected_user FROM activity WHERE item_id = ? ORDER BY type "
      "DESC",
      {doc.ID});
  ASSERT_EQ(rows.size(), 2u);
  // The keys come out sorted, not in the order the object was built (type, name, size).
  const std::string expected =
      R"({"name":"big.bin","size":"1024","type":"application/octet-stream"})";
  EXPECT_EQ(rows[0][0], expected);
  EXPECT_EQ(rows[1][0], expected);
  EXPECT_EQ(rows[0][1], ann.ID);
  EXPECT_EQ(rows[0][2], ann.ID);
}

TEST_F(ActivityApiTest, TheTypeViewKeepsNonAdministratorsToTheirOwnEventsInsideTheWindow) {
  const User ann = env->AddUser("Ann");
  const User bob = env->AddUser("Bob");
  const User admin = env->AddUser("Root", "Admin", "system_admin");
  // A unique type keeps events from other tests on the shared database out of the view.
  const std::string type = orvalis::testing::UniqueName("file_upload");
  const auto annIn = event(ann, type, "i1", "p", 150);
  const auto bobIn = event(bob, type, "i2", "p", 160);
  // The events at exactly 100 and 200 must not appear, so the window excludes both of its ends.
  event(ann, type, "i3", "p", 100);  // exactly at the start
  event(bob, type, "i4", "p", 200);  // exactly at the end
  event(ann, "other_type", "i5", "p", 150);

  const std::string window = "/100/200";
  // The assertions do not fix the order for the administrator, so both sides are sorted before
  // comparing.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Ann asking for everybody, or for Bob, sees her own events only.
  for (const std::string& who : std::vector<std::string>{"all", bob.ID}) {
    const auto list = getList("/api/activity/type/" + type + "/" + who + window, env->SignIn(ann));
    EXPECT_EQ(ids(list), (std::vector<std::string>{annIn})) << who;
  }
  // The administrator asking for "all" gets both users' events inside the window and nothing from
  // the boundaries or the other type.
  const auto everybody =
      getList("/api/activity/type/" + type + "/all" + window, env->SignIn(admin));
  EXPECT_EQ(sorted(ids(everybody)), sorted({annIn, bobIn}));
  const auto justBob =
      getList("/api/activity/type/" + type + "/" + bob.ID + window, env->SignIn(admin));
  // Naming a user narrows the administrator's view to that user's events.
  ASSERT_EQ(ids(justBob), (std::vector<std::string>{bobIn}));
  EXPECT_EQ(justBob[0].at("UserName").as_string(), bob.Username);
}

TEST_F(ActivityApiTest, BadRequestsAndUnreadableRows) {
  const User ann = env->AddUser("Ann");
  const User admin = env->AddUser("Root", "Admin", "system_admin");
  const File doc = env->AddItem(ann, env->root, "a.txt", false, "a");
  const std::string type = orvalis::testing::UniqueName("broken");
  // Parameters that are not JSON, so that reading this row fails.
  event(ann, type, doc.ID, env->root.ID, 150, "not json");

  struct Case {
    std::string target;
    HeaderList session;
    int status;
    std::string body;
  };
  // A non-numeric start or end and an unknown user give 400 "Bad request"; a well-formed request
  // whose only row has unreadable parameters gives 400 with its own text; an unknown file gives
  // 404; no session gives 401.
  const std::vector<Case> cases = {
      {"/api/activity/type/" + type + "/all/abc/200", env->SignIn(admin), 400, "Bad request\n"},
      {"/api/activity/type/" + type + "/all/100/2x", env->SignIn(admin), 400, "Bad request\n"},
      {"/api/activity/type/" + type + "/nobody/100/200", env->SignIn(admin), 400,
       "Bad request\n"},
      {"/api/activity/type/" + type + "/all/100/200", env->SignIn(admin), 400,
       "Failed to retrieve activities\n"},
      {"/api/activity/file/nothing-here", env->SignIn(ann), 404, "File not found\n"},
      {"/api/activity/file/" + doc.ID, {}, 401, "Not authorized\n"},
  };
  for (const auto& c : cases) {
    const auto res = client_->Get(c.target, c.session);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }

  // The history still lists the event, with empty parameters.
  const auto history = getList("/api/activity/file/" + doc.ID, env->SignIn(ann));
  ASSERT_EQ(history.size(), 1u);
  // The type view refused the whole request over this row, but the file history shows the row with
  // an empty object.
  EXPECT_TRUE(history[0].at("Parameters").as_object().empty());
}

}  // namespace
