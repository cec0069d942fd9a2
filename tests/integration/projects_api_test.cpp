// Projects and tasks over real HTTP: who may do what by project role, task files as project
// shares (also for members who join later, and gone with the project), the status-to-activity
// table, the notices of task events, and the refusals that must leave nothing behind.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "support/api_env.h"
#include "support/api_suite.h"

namespace {

using orvalis::File;
using orvalis::User;
using orvalis::testing::ApiSuite;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;

// Throws if the body is not JSON or not a JSON object, so a failed request surfaces as an
// exception rather than a false pass.
boost::json::object parse(const HttpResponse& r) {
  return boost::json::parse(r.body).as_object();
}

// Each test starts with four signed-in users and the project "Apollo". Its owner is owner_, and
// member_ and viewer_ belong to it. stranger_ belongs to no project.
class ProjectsApiTest : public ApiSuite {
 protected:
  // The order matters: the base setup runs first so env and client_ exist. project_ is set before
  // addMembers, which posts to it. The viewer's role is rewritten only after the member/add call
  // has inserted its row, since an UPDATE on a missing row matches nothing.
  void SetUp() override {
    ApiSuite::SetUp();
    ASSERT_NE(env, nullptr);
    owner_ = env->AddUser("Olga", "Owner");
    member_ = env->AddUser("Mark", "Member");
    viewer_ = env->AddUser("Vera", "Viewer");
    stranger_ = env->AddUser("Sam", "Stranger");
    for (const User* u : {&owner_, &member_, &viewer_, &stranger_}) auth_[u->ID] = env->SignIn(*u);
    project_ = createProject("Apollo");
    addMembers({member_.ID, viewer_.ID});
    env->Rows("UPDATE project_members SET role = 'viewer' WHERE user_id = ?", {viewer_.ID});
  }

  // Requests go under /api/projects with the caller's session headers. Because auth_ is a std::map
  // read with operator[], a user who never signed in gets an empty header list and is sent without
  // a session.
  HttpResponse post(const User& as, const std::string& path, const std::string& body = "{}") {
    return client_->Post("/api/projects" + path, body, auth_[as.ID]);
  }
  HttpResponse get(const User& as, const std::string& path) {
    return client_->Get("/api/projects" + path, auth_[as.ID]);
  }

  // Projects are always created by owner_ in folder "0". A failed create is only an EXPECT, so the
  // id parse that follows then throws.
  std::string createProject(const std::string& title) {
    auto r = post(owner_, "/0/create", R"({"title":")" + title + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(parse(r).at("id").as_string());
  }

  // The ASSERT returns from this helper only. The calling test goes on after a failed add.
  void addMembers(const std::vector<std::string>& ids) {
    boost::json::array list(ids.begin(), ids.end());
    auto r = post(owner_, "/" + project_ + "/member/add",
                  boost::json::serialize(boost::json::object{{"Members", list}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Returns an empty id on failure instead of parsing an error body. Later paths then hold an
  // empty task segment.
  std::string createTask(const User& as, const std::string& body = R"({"title":"T"})") {
    auto r = post(as, "/" + project_ + "/task/create", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? std::string(parse(r).at("id").as_string()) : "";
  }

  // Reads the first column of the first row as an unsigned number. at() throws if the query
  // returned no row.
  static std::size_t count(const std::string& sql, const platform::mysql::Params& params) {
    return std::stoul(env->Rows(sql, params).at(0).at(0));
  }
  static std::size_t notices(const User& to, const std::string& type) {
    return count("SELECT COUNT(*) FROM notifications WHERE receiver = ? AND notification_type = ?",
                 {to.ID, type});
  }
  static std::size_t activities(const std::string& item) {
    return count("SELECT COUNT(*) FROM activity WHERE item_id = ?", {item});
  }
  // Counts only the file's share rows with share_type 3. The tests below treat these as the
  // project's shares of a task file.
  std::size_t projectShares(const File& f) {
    return count("SELECT COUNT(*) FROM file_share WHERE file_id = ? AND share_type = 3", {f.ID});
  }

  User owner_, member_, viewer_, stranger_;
  // Keyed by user ID. Filled in SetUp and, for users made later, by the test itself.
  std::map<std::string, HeaderList> auth_;
  std::string project_;
};

// One row per action and role: the status each role gets.
TEST_F(ProjectsApiTest, ViewerMatrix) {
  // Each row runs as stranger, then viewer, then member. The refused calls therefore never touch
  // the task before the member's call succeeds. The rows are ordered so each success leaves a
  // valid state for the next: the task is trashed before it is restored. The project is deleted
  // last, because that call removes the member.
  const std::string task = createTask(owner_);
  struct Case {
    std::string method, path, body;
    int stranger, viewer, member;
  };
  const std::string p = "/" + project_;
  const std::vector<Case> cases = {
      {"GET", p, "", 400, 200, 200},
      {"GET", p + "/members", "", 400, 200, 200},
      {"GET", p + "/tasks", "", 400, 200, 200},
      {"POST", p + "/patch", R"({"Description":"d"})", 400, 403, 200},
      {"POST", p + "/task/create", R"({"title":"x"})", 400, 403, 200},
      {"POST", p + "/task/" + task + "/patch", R"({"Title":"y"})", 400, 403, 200},
      {"POST", p + "/task/" + task + "/assign/" + member_.ID, "", 400, 403, 200},
      {"POST", p + "/task/" + task + "/remove", "", 400, 403, 200},
      {"POST", p + "/task/" + task + "/trash", "", 400, 403, 200},
      {"POST", p + "/task/" + task + "/restore", "", 400, 403, 200},
      {"POST", p + "/member/add", R"({"Members":[]})", 400, 403, 400},
      {"POST", p + "/delete", "", 400, 403, 200},  // a member leaves: last, it ends membership
  };
  for (const Case& c : cases) {
    // A stranger gets 400 on every route, like a non-member. A viewer can read but gets 403 on
    // each write. member/add is 400 even for a member.
    for (auto [who, want] : {std::pair{&stranger_, c.stranger}, {&viewer_, c.viewer},
                             {&member_, c.member}}) {
      auto r = c.method == "GET" ? get(*who, c.path) : post(*who, c.path, c.body);
      EXPECT_EQ(r.status, want) << c.method << " " << c.path << " as " << who->Name << ": "
                                << r.body;
    }
  }
  // An empty body is enough to show that the viewer's refusal comes from its role.
  EXPECT_EQ(post(viewer_, p + "/task/create", "{}").body,
            "You are not allowed to create tasks\n");
  // The member left; the project stays for the others.
  EXPECT_EQ(get(owner_, p).status, 200);
  // After the member's /delete, it is answered exactly like the stranger.
  EXPECT_EQ(get(member_, p).body, "Not a member of this project\n");
}

TEST_F(ProjectsApiTest, RoutesAndAnswerForms) {
  // A GET to the POST-only /tasks falls through to /{id} with the ID "tasks".
  EXPECT_EQ(get(owner_, "/tasks").body, "Not a member of this project\n");
  // Holding system_admin alongside system_user is still expected to be refused on /all.
  User twoRoles = env->AddUser("Adam", "Admin", "system_admin system_user");
  auth_[twoRoles.ID] = env->SignIn(twoRoles);
  EXPECT_EQ(get(twoRoles, "/all").body, "Forbidden\n");
  EXPECT_EQ(post(owner_, "/0/create", "null").status, 400);
  EXPECT_EQ(post(owner_, "/" + project_ + "/patch", "{").body, "Bad request\n");

  // Members are answered in the public user form only.
  auto members = get(owner_, "/" + project_ + "/members");
  ASSERT_EQ(members.status, 200);
  auto list = boost::json::parse(members.body).as_array();
  // Three: owner, member and viewer. The stranger was never added.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& u : list) {
    EXPECT_FALSE(u.as_object().contains("password"));
    EXPECT_FALSE(u.as_object().contains("Password"));
  }

  // The create answer carries the stored project and creator, not the client's.
  auto made = post(owner_, "/" + project_ + "/task/create",
                   R"({"title":"T","project_id":"other","created_by":"someone"})");
  ASSERT_EQ(made.status, 200);
  EXPECT_EQ(parse(made).at("project_id").as_string(), project_);
  EXPECT_EQ(parse(made).at("created_by").as_string(), owner_.ID);
  EXPECT_EQ(parse(made).at("status").as_string(), "open");

  auto mine = get(owner_, "/my-projects");
  ASSERT_EQ(mine.status, 200);
  // Only Apollo exists for the owner in this test, and it sits in no folder here.
  EXPECT_EQ(boost::json::serialize(parse(mine).at("Folders")), "[]");
  EXPECT_EQ(parse(mine).at("Projects").as_array().size(), 1u);
}

// A file attached with three members writes the template and two copies; a later member gets
// a copy; deleting the project takes every one of them away.
TEST_F(ProjectsApiTest, TaskFilesAreProjectShares) {
  // project_ is part of the name so file names differ from test to test.
  const File file = env->AddItem(owner_, env->root, "plan-" + project_ + ".txt", false, "x");
  const std::string task = createTask(owner_);
  auto add = post(owner_, "/" + project_ + "/task/" + task + "/file/add",
                  R"({"FileID":")" + file.ID + R"("})");
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(projectShares(file), 3u);

  User late = env->AddUser("Lena", "Late");
  addMembers({late.ID});
  // The member added after the attach gets exactly one share row, whose parent is the project.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_share WHERE file_id = ? AND share_with = ? AND "
                  "parent = ?",
                  {file.ID, late.ID, project_}),
            1u);

  auto tasks = get(owner_, "/" + project_ + "/tasks");
  ASSERT_EQ(tasks.status, 200);
  // Only one task exists, so element 0 is the task the file was attached to.
  auto files = boost::json::parse(tasks.body).as_array().at(0).at("files").as_array();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.at(0).at("id").as_string(), file.ID);

  ASSERT_EQ(post(owner_, "/" + project_ + "/delete").status, 200);
  // Deleting the project leaves no project share of the file, neither the original three nor the
  // late member's row.
  EXPECT_EQ(projectShares(file), 0u);
}

TEST_F(ProjectsApiTest, AttachingNeedsTheRightToShare) {
  const File file = env->AddItem(stranger_, env->root, "theirs-" + project_ + ".txt", false, "x");
  env->ShareRow(file, member_, "0");  // readable by the member, not re-sharable
  const std::string task = createTask(owner_);
  auto r = post(member_, "/" + project_ + "/task/" + task + "/file/add",
                R"({"FileID":")" + file.ID + R"("})");
  // The refusal writes no share row at all.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "You can't share this file\n");
  EXPECT_EQ(projectShares(file), 0u);
}

// Six threads each use their own HttpClient and attach a different file to the same task at once.
// If any write replaced file_ids with a stale list, the stored array would hold fewer than six
// ids.
TEST_F(ProjectsApiTest, ConcurrentAttachesKeepEveryFile) {
  const std::string task = createTask(owner_);
  std::vector<File> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(env->AddItem(owner_, env->root,
                                 "c" + std::to_string(i) + "-" + project_ + ".txt", false, "x"));
  }
  std::vector<std::thread> threads;
  for (const File& f : files) {
    // f is captured by value so each thread keeps its own file after the loop moves on.
    threads.emplace_back([&, f] {
      HttpClient c(env->Port());
      auto r = c.Post("/api/projects/" + project_ + "/task/" + task + "/file/add",
                      R"({"FileID":")" + f.ID + R"("})", auth_[owner_.ID]);
      EXPECT_EQ(r.status, 200) << r.body;
    });
  }
  for (auto& t : threads) t.join();
  auto stored = env->Rows("SELECT file_ids FROM project_tasks WHERE id = ?", {task});
  auto ids = boost::json::parse(stored.at(0).at(0)).as_array();
  EXPECT_EQ(ids.size(), files.size());
}

TEST_F(ProjectsApiTest, StatusChangesWriteTheirActivity) {
  const std::string task = createTask(owner_);
  const std::string patch = "/" + project_ + "/task/" + task + "/patch";
  const std::vector<std::pair<std::string, std::string>> table = {
      {"closed", "task_status_closed"},     {"on hold", "task_status_on_hold"},
      {"overdue", "task_status_overdue"},   {"completed", "task_status_complete"},
      {"in progress", "task_status_in_progress"}, {"open", "task_status_open"},
      {"someday", ""},
  };
  for (const auto& [status, type] : table) {
    auto r = post(member_, patch, R"({"Status":")" + status + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r).at("status").as_string(), status);
    // The LIKE pattern checks that the activity parameters carry the new status, e.g.
    // %"status":"on hold"%.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE item_id = ? AND type = ? AND "
                    "parameters LIKE ?",
                    {task, type, "%\"status\":\"" + status + "\"%"}),
              1u)
        << status;
  }
  // The same status again: nothing new.
  const std::size_t before = activities(task);
  ASSERT_EQ(post(member_, patch, R"({"Status":"someday"})").status, 200);
  EXPECT_EQ(activities(task), before);
}

// The creator who is also the assignee gets one notice as creator and one as assignee.
TEST_F(ProjectsApiTest, CreatorWhoIsAssigneeGetsTwoNotices) {
  const std::string task =
      createTask(owner_, R"({"title":"Mine","assigned_to":")" + owner_.ID + R"("})");
  // The owner as creator gets no task_create notice. Only the other member does; the viewer is not
  // counted here.
  EXPECT_EQ(notices(owner_, "task_assigned"), 1u);  // assigned at creation, oneself included
  EXPECT_EQ(notices(member_, "task_create"), 1u);
  EXPECT_EQ(notices(owner_, "task_create"), 0u);
  ASSERT_EQ(post(member_, "/" + project_ + "/task/" + task + "/patch", R"({"Status":"closed"})")
                .status,
            200);
  // The member's status change raises the owner's count from 1 to 3: one notice as creator and one
  // as assignee. The member who made the change gets none.
  EXPECT_EQ(notices(owner_, "task_assigned"), 3u);
  EXPECT_EQ(notices(member_, "task_assigned"), 0u);
}

// A refused patch or trash leaves no notice and no activity.
TEST_F(ProjectsApiTest, RefusalsWriteNothing) {
  const std::string task = createTask(owner_);
  const std::size_t acts = activities(task);
  const std::size_t ownerNotices = notices(owner_, "task_assigned");
  // A patch that also names another project is refused as a whole. The status change in the same
  // body is not applied either.
  auto moved = post(member_, "/" + project_ + "/task/" + task + "/patch",
                    R"({"Status":"closed","ProjectID":"elsewhere"})");
  EXPECT_EQ(moved.body, "Task doesn't exist in project\n");
  EXPECT_EQ(activities(task), acts);
  EXPECT_EQ(notices(owner_, "task_assigned"), ownerNotices);
  EXPECT_EQ(env->Rows("SELECT status FROM project_tasks WHERE id = ?", {task}).at(0).at(0),
            "open");

  // Trash of a task through another project the caller belongs to.
  const std::string other = createProject("Other");
  // The owner belongs to both projects, but the task is not in "Other", so trash through it fails.
  // It writes neither activity nor notice.
  auto trash = post(owner_, "/" + other + "/task/" + task + "/trash");
  EXPECT_EQ(trash.body, "Failed to delete task\n");
  EXPECT_EQ(activities(task), acts);
  EXPECT_EQ(notices(member_, "task_delete"), 0u);

  // The same trash through the right project writes one task_delete notice to the member and one
  // activity.
  ASSERT_EQ(post(owner_, "/" + project_ + "/task/" + task + "/trash").status, 200);
  EXPECT_EQ(notices(member_, "task_delete"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE item_id = ? AND type = 'task_delete'",
                  {task}),
            1u);
}

TEST_F(ProjectsApiTest, AssigneeMustBeAMember) {
  const std::string task = createTask(owner_);
  auto r = post(owner_, "/" + project_ + "/task/" + task + "/assign/" + stranger_.ID);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Not a member of this project\n");
  EXPECT_EQ(post(owner_, "/" + project_ + "/task/create",
                 R"({"title":"x","assigned_to":")" + stranger_.ID + R"("})")
                .body,
            "Not a member of this project\n");
  EXPECT_EQ(post(owner_, "/" + project_ + "/task/" + task + "/assign/nobody").status, 404);
  ASSERT_EQ(post(owner_, "/" + project_ + "/task/" + task + "/assign/" + member_.ID).status, 200);
  EXPECT_EQ(notices(member_, "task_assigned"), 1u);
}

TEST_F(ProjectsApiTest, FoldersHoldAndDeleteTheirProjects) {
  auto folder = post(owner_, "/folder/create", R"({"Title":"F","Properties":{"color":"red"}})");
  ASSERT_EQ(folder.status, 200);
  const std::string id(parse(folder).at("id").as_string());
  // A stranger cannot create a project inside the owner's folder.
  EXPECT_EQ(post(stranger_, "/" + id + "/create", "{}").body, "Failed to create project\n");
  auto filed = post(owner_, "/" + id + "/create", R"({"title":"Filed"})");
  ASSERT_EQ(filed.status, 200);
  // A new project reports zero tasks and zero completed tasks.
  EXPECT_EQ(boost::json::serialize(parse(filed).at("status")), R"({"completed":0,"count":0})");
  auto listed = get(owner_, "/folder/" + id);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(parse(listed).at("projects").as_array().size(), 1u);
  // Deleting the folder deletes the project inside it. Apollo was made in folder "0" and stays.
  ASSERT_EQ(post(owner_, "/folder/" + id + "/delete").status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = ?",
                  {std::string(parse(filed).at("id").as_string())}),
            0u);
  EXPECT_EQ(get(owner_, "/" + project_).status, 200);  // outside the folder: kept
}

}  // namespace
