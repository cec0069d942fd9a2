// Rights inside projects over real HTTP: a read-only viewer changes no assignment; the rows that
// a task file gives the members are capped by the attacher's right and end with it, with the
// file's last task of the project, the task and the project; and a relay socket lives no longer
// than its session and membership, is one of a user's few sockets, and carries its sender.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/server.h"
#include "support/dates.h"
#include "support/rights_suite.h"
#include "support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using namespace orvalis;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpResponse;
using orvalis::testing::LocalDateInDays;
using orvalis::testing::WsClient;
using orvalis::testing::WsEvent;

class RightsProjectsApiTest : public orvalis::testing::RightsSuite {
 public:
  HttpResponse projects(const Person& as, const std::string& path, const std::string& body = "{}") {
    return client_->Post("/api/projects" + path, body, as.auth);
  }

  // A project of `owner` with the members; its ID.
  std::string project(const Person& owner, const std::vector<const Person*>& members) {
    const HttpResponse made = projects(owner, "/0/create", R"({"title":"Rights"})");
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = idOf(made);
    boost::json::array ids;
    for (const Person* m : members) ids.emplace_back(m->id());
    if (!members.empty()) {
      EXPECT_EQ(projects(owner, "/" + id + "/member/add",
                         boost::json::serialize(boost::json::object{{"Members", ids}}))
                    .status,
                200);
    }
    return id;
  }
  std::string task(const Person& as, const std::string& projectID,
                   const std::string& body = R"({"title":"T"})") {
    const HttpResponse made = projects(as, "/" + projectID + "/task/create", body);
    EXPECT_EQ(made.status, 200) << made.body;
    return idOf(made);
  }
  HttpResponse taskFile(const Person& as, const std::string& projectID, const std::string& taskID,
                        const std::string& what, const File& file) {
    return projects(as, "/" + projectID + "/task/" + taskID + "/file/" + what,
                    R"({"FileID":")" + file.ID + R"("})");
  }
  static std::string assignee(const std::string& taskID) {
    return env->Rows("SELECT assigned_to FROM project_tasks WHERE id = ?", {taskID}).at(0).at(0);
  }

  // A relay page of the project, with the same-origin header a browser sends; null when refused.
  std::unique_ptr<WsClient> page(const Person& as, const std::string& projectID,
                                 int* refusedStatus = nullptr) {
    HeaderList h = as.auth;
    h.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(env->Port()));
    auto c = WsClient::Connect(env->Port(), "/api/projects/ws/" + projectID, h);
    if (!c) {
      if (refusedStatus != nullptr) *refusedStatus = c.error().status;
      return nullptr;
    }
    return std::move(*c);
  }
  // Waits until the page's room holds it: its own message comes back once it does.
  static bool joined(WsClient& p) {
    for (int i = 0; i < 50; ++i) {
      if (!p.Send(R"({"properties":"hello"})")) return false;
      const WsEvent e = p.Next(100ms);
      if (e.kind == WsEvent::Kind::Message) {
        while (p.Next(50ms).kind == WsEvent::Kind::Message) {
        }
        return true;
      }
      if (e.kind != WsEvent::Kind::Timeout) return false;
    }
    return false;
  }
};

TEST_F(RightsProjectsApiTest, AViewerNeitherAssignsNorUnassignsTasks) {
  const Person owner = person("Olga"), member = person("Mark"), viewer = person("Vera");
  const std::string p = project(owner, {&member, &viewer});
  env->Rows("UPDATE project_members SET role = 'viewer' WHERE user_id = ?", {viewer.id()});
  const std::string t = task(owner, p);

  const HttpResponse assign = projects(viewer, "/" + p + "/task/" + t + "/assign/" + member.id());
  EXPECT_EQ(assign.status, 403) << assign.body;
  EXPECT_EQ(assignee(t), "");

  ASSERT_EQ(projects(owner, "/" + p + "/task/" + t + "/assign/" + member.id()).status, 200);
  const HttpResponse unassign = projects(viewer, "/" + p + "/task/" + t + "/remove");
  EXPECT_EQ(unassign.status, 403) << unassign.body;
  EXPECT_EQ(assignee(t), member.id());
}

// Bob holds Ann's file until five days from now and may share it on; he attaches it to a task
// of his project: the members' rows end when his does.
TEST_F(RightsProjectsApiTest, ATaskFileGivesMembersNoLongerThanTheAttachersRight) {
  const Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy");
  const File file = env->AddItem(ann.user, env->root, "brief.txt", false, "brief");
  const std::string ends = LocalDateInDays(5);
  ASSERT_EQ(share(ann, file.ID, {bob.id()}, ends, true, false).status, 200);
  const std::string p = project(bob, {&cy});
  const std::string t = task(bob, p);
  ASSERT_EQ(taskFile(bob, p, t, "add", file).status, 200);
  ASSERT_EQ(download(cy, file.ID), 200);

  const auto rows = env->Rows(
      "SELECT expiration FROM file_share WHERE file_id = ? AND share_with = ? AND share_type = 3",
      {file.ID, cy.id()});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], ends);
}

// Each way the attacher's grant ends takes the members' access to the file with it.
TEST_F(RightsProjectsApiTest, ATaskFileEndsWithWhatItCameFrom) {
  struct World {
    Person ann, bob, cy;
    File file;
    std::string project, first, second;
  };
  struct Case {
    const char* how;
    std::function<void(RightsProjectsApiTest&, World&)> end;
  };
  const Case cases[] = {
      {"the attacher is unshared",
       [](RightsProjectsApiTest& t, World& w) {
         EXPECT_EQ(t.unshare(w.ann, w.file.ID, w.bob.id()).status, 200);
         EXPECT_EQ(t.download(w.bob, w.file.ID), 404);
       }},
      {"the file leaves its last task",
       [](RightsProjectsApiTest& t, World& w) {
         EXPECT_EQ(t.taskFile(w.bob, w.project, w.first, "remove", w.file).status, 200);
         EXPECT_EQ(t.download(w.cy, w.file.ID), 200) << "the second task still holds it";
         EXPECT_EQ(t.taskFile(w.bob, w.project, w.second, "remove", w.file).status, 200);
       }},
      {"both tasks are deleted",
       [](RightsProjectsApiTest& t, World& w) {
         for (const std::string& id : {w.first, w.second}) {
           EXPECT_EQ(t.projects(w.bob, "/" + w.project + "/task/" + id + "/delete").status, 200);
         }
       }},
      {"the project is deleted",
       [](RightsProjectsApiTest& t, World& w) {
         EXPECT_EQ(t.projects(w.bob, "/" + w.project + "/delete").status, 200);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    World w{person("Ann"), person("Bob"), person("Cy"), {}, {}, {}, {}};
    w.file = env->AddItem(w.ann.user, env->root, "spec.txt", false, "spec");
    ASSERT_EQ(share(w.ann, w.file.ID, {w.bob.id()}, "", true, false).status, 200);
    w.project = project(w.bob, {&w.cy});
    w.first = task(w.bob, w.project);
    w.second = task(w.bob, w.project);
    ASSERT_EQ(taskFile(w.bob, w.project, w.first, "add", w.file).status, 200);
    ASSERT_EQ(taskFile(w.bob, w.project, w.second, "add", w.file).status, 200);
    ASSERT_EQ(download(w.cy, w.file.ID), 200);

    c.end(*this, w);
    EXPECT_EQ(download(w.cy, w.file.ID), 404);
  }
}

// A trashed task may come back with its files, so it still holds them; deleting it for good lets
// them go.
TEST_F(RightsProjectsApiTest, ATrashedTaskStillHoldsItsFiles) {
  const Person bob = person("Bob"), cy = person("Cy");
  const File file = env->AddItem(bob.user, env->root, "plan.txt", false, "plan");
  const std::string p = project(bob, {&cy});
  const std::string kept = task(bob, p), trashed = task(bob, p);
  ASSERT_EQ(taskFile(bob, p, kept, "add", file).status, 200);
  ASSERT_EQ(taskFile(bob, p, trashed, "add", file).status, 200);
  ASSERT_EQ(projects(bob, "/" + p + "/task/" + trashed + "/trash").status, 200);

  ASSERT_EQ(taskFile(bob, p, kept, "remove", file).status, 200);
  EXPECT_EQ(download(cy, file.ID), 200);
  ASSERT_EQ(projects(bob, "/" + p + "/task/" + trashed + "/delete").status, 200);
  EXPECT_EQ(download(cy, file.ID), 404);
}

// Files named when a task is made pass the check of attaching: Cy may read Ann's file but not
// share it on, so he may not hand it to the project; the task keeps the file he may pass on.
TEST_F(RightsProjectsApiTest, FilesGivenAtTaskCreationNeedTheRightToShareThem) {
  const Person ann = person("Ann"), owner = person("Olga"), cy = person("Cy");
  const File readable = env->AddItem(ann.user, env->root, "read-only.txt", false, "r");
  const File passable = env->AddItem(ann.user, env->root, "passable.txt", false, "p");
  ASSERT_EQ(share(ann, readable.ID, {cy.id()}).status, 200);
  ASSERT_EQ(share(ann, passable.ID, {cy.id()}, "", true, false).status, 200);
  const std::string p = project(owner, {&cy});

  const HttpResponse made =
      projects(cy, "/" + p + "/task/create",
               R"({"title":"T","file_ids":[")" + readable.ID + R"(",")" + passable.ID + R"("]})");
  EXPECT_EQ(made.status, 200) << made.body;
  const auto stored = env->Rows("SELECT file_ids FROM project_tasks WHERE project_id = ?", {p});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0].find(readable.ID), std::string::npos) << stored[0][0];
  EXPECT_NE(stored[0][0].find(passable.ID), std::string::npos) << stored[0][0];
  EXPECT_EQ(download(owner, readable.ID), 404);
  EXPECT_EQ(download(owner, passable.ID), 200);
}

// Each way a member's session or membership ends closes his relay page at once.
TEST_F(RightsProjectsApiTest, ARelaySocketClosesWithItsSessionAndMembership) {
  struct Case {
    const char* how;
    std::function<void(RightsProjectsApiTest&, const Person& owner, const Person& member,
                       const std::string& projectID)>
        end;
  };
  const Case cases[] = {
      {"sign-out",
       [](RightsProjectsApiTest& t, const Person&, const Person& member, const std::string&) {
         EXPECT_EQ(t.client_->Post("/api/auth/logout", "", member.auth).status, 303);
       }},
      {"deactivation",
       [](RightsProjectsApiTest& t, const Person&, const Person& member, const std::string&) {
         const Person admin = t.person("Root", "system_admin");
         EXPECT_EQ(t.client_->Post("/api/users/deactivate-user/" + member.id(), "", admin.auth)
                       .status,
                   200);
       }},
      {"removal from the project",
       [](RightsProjectsApiTest& t, const Person& owner, const Person& member,
          const std::string& projectID) {
         EXPECT_EQ(t.projects(owner, "/" + projectID + "/member/remove",
                              R"({"Member":")" + member.id() + R"("})")
                       .status,
                   200);
       }},
      {"deletion of the project",
       [](RightsProjectsApiTest& t, const Person& owner, const Person&,
          const std::string& projectID) {
         EXPECT_EQ(t.projects(owner, "/" + projectID + "/delete").status, 200);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const Person owner = person("Olga"), member = person("Mark");
    const std::string p = project(owner, {&member});
    auto watching = page(owner, p);
    auto ending = page(member, p);
    ASSERT_TRUE(watching && ending);
    ASSERT_TRUE(joined(*watching) && joined(*ending));

    c.end(*this, owner, member, p);
    const WsEvent e = ending->Next(2s);
    EXPECT_TRUE(e.kind == WsEvent::Kind::Closed || e.kind == WsEvent::Kind::Error)
        << static_cast<int>(e.kind) << " " << e.text;
  }
}

TEST_F(RightsProjectsApiTest, AUserHoldsOnlyAFewRelaySockets) {
  const Person owner = person("Olga"), other = person("Otto");
  const std::string p = project(owner, {&other});
  std::vector<std::unique_ptr<WsClient>> open;
  int refused = 0;
  for (std::size_t i = 0; i <= kWebSocketsPerUser && refused == 0; ++i) {
    auto c = page(owner, p, &refused);
    if (c) open.push_back(std::move(c));
  }
  EXPECT_EQ(open.size(), kWebSocketsPerUser);
  EXPECT_EQ(refused, 503);
  EXPECT_NE(page(other, p), nullptr) << "the cap is the user's, not the room's";
}

// The page names no sender of its own: the server says who sent each message, and a sender the
// client wrote in is not taken.
TEST_F(RightsProjectsApiTest, TheServerStampsEachRelayedMessageWithItsSender) {
  const Person owner = person("Olga"), member = person("Mark");
  const std::string p = project(owner, {&member});
  auto listening = page(owner, p);
  auto talking = page(member, p);
  ASSERT_TRUE(listening && talking);
  ASSERT_TRUE(joined(*listening) && joined(*talking));
  while (listening->Next(100ms).kind == WsEvent::Kind::Message) {
  }

  ASSERT_TRUE(talking->Send(R"({"properties":"x","sender":")" + owner.id() + R"("})"));
  const WsEvent e = listening->Next(2s);
  ASSERT_EQ(e.kind, WsEvent::Kind::Message);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(e.text, ec);
  ASSERT_FALSE(ec) << "not a stamped message: " << e.text;
  ASSERT_TRUE(v.is_object()) << e.text;
  const auto& o = v.as_object();
  ASSERT_TRUE(o.contains("sender") && o.at("sender").is_string()) << e.text;
  EXPECT_EQ(o.at("sender").as_string(), member.id());
  ASSERT_TRUE(o.contains("properties")) << e.text;
  EXPECT_EQ(o.at("properties"), "x");
}

// A viewer's page hears the room, but what it sends reaches nobody.
TEST_F(RightsProjectsApiTest, AViewerHearsTheRelayButSendsNothing) {
  const Person owner = person("Olga"), viewer = person("Vera");
  const std::string p = project(owner, {&viewer});
  env->Rows("UPDATE project_members SET role = 'viewer' WHERE user_id = ?", {viewer.id()});
  auto talking = page(owner, p);
  auto listening = page(viewer, p);
  ASSERT_TRUE(talking && listening);
  ASSERT_TRUE(joined(*talking));
  // The owner's messages reach the viewer once its page is in the room.
  bool heard = false;
  for (int i = 0; i < 50 && !heard; ++i) {
    ASSERT_TRUE(talking->Send(R"({"properties":"from-owner"})"));
    heard = listening->Next(100ms).kind == WsEvent::Kind::Message;
  }
  ASSERT_TRUE(heard);
  while (talking->Next(100ms).kind == WsEvent::Kind::Message) {
  }
  while (listening->Next(50ms).kind == WsEvent::Kind::Message) {
  }

  ASSERT_TRUE(listening->Send(R"({"properties":"from-viewer"})"));
  EXPECT_EQ(talking->Next(500ms).kind, WsEvent::Kind::Timeout);
  EXPECT_EQ(listening->Next(100ms).kind, WsEvent::Kind::Timeout);
}

}  // namespace
