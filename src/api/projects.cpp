// The project routes under "/api/projects", behind the session check. Fixed paths come before
// the "{id}" patterns, so "/folder/create" or "/all" never name a project.
#include "api/api.h"
#include "api/handlers.h"
#include "app/app.h"
#include "app/auth.h"
#include "app/errors.h"
#include "app/project_relay.h"
#include "app/projects.h"
#include "app/user_places.h"
#include "platform/http/websocket.h"

namespace orvalis {
namespace {

using platform::http::Response;

// The project creation body uses lowercase keys. The two dates are read as integers, while
// readTask reads its dates as text.
void readProject(FieldReader& f, Project& p) {
  f.Text("title", p.Title);
  f.Text("description", p.Description);
  f.Text("properties", p.Properties);
  f.Int("start_date", p.StartDate);
  f.Int("end_date", p.EndDate);
}

void readTask(FieldReader& f, Task& t) {
  f.Text("type", t.Type);
  f.Text("parent_id", t.ParentID);
  f.Text("title", t.Title);
  f.Text("description", t.Description);
  // Absent or null: no list at all (stored as "null"), unlike an empty one.
  boost::json::value listed;
  // The key is read twice: first as raw JSON to tell null from a list, then as strings. For
  // example, {"file_ids":[]} sets an empty list, while a missing key leaves FileIDS as it was.
  f.Value("file_ids", listed);
  if (!listed.is_null()) {
    std::vector<std::string> ids;
    f.Texts("file_ids", ids);
    t.FileIDS = std::move(ids);
  }
  f.Text("depends_on", t.Depends);
  f.Text("start_date", t.StartDate);
  f.Text("end_date", t.EndDate);
  f.Text("assigned_to", t.AssignedTo);
}

// Patch keys are capitalized, unlike those in readTask. The patch carries ProjectID and Status but
// no file list or assignee.
void readTaskPatch(FieldReader& f, TaskPatch& p) {
  f.Text("Type", p.Type);
  f.Text("ParentID", p.ParentID);
  f.Text("ProjectID", p.ProjectID);
  f.Text("Title", p.Title);
  f.Text("Description", p.Description);
  f.Text("Depends", p.Depends);
  f.Text("StartDate", p.StartDate);
  f.Text("EndDate", p.EndDate);
  f.Text("Status", p.Status);
}

// Only the "color" key is read into folder properties.
void readFolderProperties(FieldReader& f, FolderProperties& p) { f.Text("color", p.Color); }

// Turns a no-value result into an empty success response and an error into its error response.
Response emptyOr(const std::optional<AppError>& err) {
  return err ? ErrorResponse(*err) : EmptyResponse();
}

// Shared tail of the handlers that answer with a JSON body: the error response, or else ToJson of
// the value.
template <class T>
Response jsonOr(const std::expected<T, AppError>& result) {
  if (!result) return ErrorResponse(result.error());
  return JsonResponse(ToJson(*result));
}

// Users are converted one by one with ToJson(User). An empty vector gives [].
Response jsonUsers(const std::expected<std::vector<User>, AppError>& users) {
  if (!users) return ErrorResponse(users.error());
  boost::json::array list;
  list.reserve(users->size());
  for (const User& u : *users) list.push_back(ToJson(u));  // the public form only
  return JsonResponse(list);
}

// Same pattern as jsonUsers, for ProjectMember values. The member-add route uses it.
Response jsonMembers(const std::expected<std::vector<ProjectMember>, AppError>& members) {
  if (!members) return ErrorResponse(members.error());
  boost::json::array list;
  list.reserve(members->size());
  for (const ProjectMember& m : *members) list.push_back(ToJson(m));
  return JsonResponse(list);
}

}  // namespace

void API::initProjects() {
  platform::http::Router& p = *BaseRoutes.Projects;
  p.Handle("/ws/{id}", handler(&API::wsProjects));
  p.Get("/my-projects", handler(&API::getProjectsFolders));
  p.Get("/my-tasks", handler(&API::getMyTasks));
  p.Get("/favourites", handler(&API::getFavouriteProjects));
  p.Get("/recent-tasks", handler(&API::getRecentTasks));
  p.Get("/deleted-tasks", handler(&API::getDeletedTasks));
  p.Post("/tasks", handler(&API::getTasksFromParameters));
  p.Get("/all", handler(&API::getAllProjects));
  p.Get("/{id}/members", handler(&API::getProjectMembers));
  p.Post("/folder/create", handler(&API::createProjectFolder));
  p.Get("/folder/{id}", handler(&API::getProjectsInFolder));
  p.Post("/folder/{id}/patch", handler(&API::patchFolder));
  p.Post("/folder/{id}/delete", handler(&API::deleteProjectFolder));
  p.Get("", handler(&API::getProjects));
  p.Get("/{id}", handler(&API::getProjectByID));
  p.Get("/{id}/meta", handler(&API::getSelectedMeta));
  p.Get("/{id}/metalist", handler(&API::getMetaList));
  p.Post("/{id}/create", handler(&API::createProject));
  p.Post("/{id}/favourite", handler(&API::addProjectToFavourite));
  p.Post("/{id}/member/add", handler(&API::addMemberToProject));
  p.Post("/{id}/member/remove", handler(&API::removeMemberFromProject));
  p.Post("/{id}/patch", handler(&API::patchProject));
  p.Post("/{id}/delete", handler(&API::deleteProject));
  p.Get("/{id}/tasks", handler(&API::getTasks));
  p.Post("/{id}/task/create", handler(&API::createTask));
  p.Post("/{id}/task/{task}/trash", handler(&API::trashTask));
  p.Post("/{id}/task/{task}/delete", handler(&API::deleteTask));
  p.Post("/{id}/task/{task}/restore", handler(&API::restoreTask));
  p.Post("/{id}/task/{task}/patch", handler(&API::patchTask));
  p.Post("/{id}/task/{task}/file/add", handler(&API::addTaskFile));
  p.Post("/{id}/task/{task}/file/remove", handler(&API::removeTaskFile));
  p.Post("/{id}/task/{task}/assign/{user}", handler(&API::assignTask));
  p.Post("/{id}/task/{task}/remove", handler(&API::removeMemberFromTask));
  // Every route above goes through RequireSession. Each handler still resolves the current user
  // itself.
  p.Use(middleware(&API::RequireSession));
}

API::Response API::wsProjects(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  const std::string projectID(r.Var("id"));
  // Only a member of the project may open its room. The membership result also supplies the role
  // checked next.
  auto member = projectMembership(app, *user, projectID);
  if (!member) return ErrorResponse(member.error());
  const bool maySend = member->Role != kRoleViewer;  // a viewer reads the room only
  // Checked before a socket place is taken, so a missing relay does not use one up.
  if (!app.Projects) return ErrorResponse(kServerError);
  platform::http::WebSocketOptions options = RelayOptions();
  // A relay page holds a connection for good, as a notification socket does: both count
  // against the user's few places.
  options.keep = TakeWebSocketPlace(app, user->ID);
  // With no place left, the request ends with 503 before any upgrade.
  if (!options.keep) return ErrorResponse(503, "Too many connections");
  // The upgrade keeps the same-origin check of every websocket: a page of another site cannot
  // join a room with the member's cookie.
  return platform::http::UpgradeWebSocket(
      r, options,
      [relay = app.Projects, userID = user->ID, projectID, maySend,
       key = r.Cookie(kAuthCookie).value_or("")](platform::http::WebSocket conn) {
        // The callback captured copies of the relay, the ids, the send flag and the auth cookie
        // value, so it never reaches back into the request after the upgrade. An absent cookie
        // becomes an empty key.
        auto client = relay->NewClient(std::move(conn), userID, projectID, key);
        // maySend is set before RegisterClient, so the client is registered with its send right
        // already decided.
        client->maySend = maySend;
        relay->RegisterClient(client);
      });
}

API::Response API::getProjectsFolders(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // A failure listing folders ends the request. The projects outside folders are fetched only
  // after the folder list succeeds.
  auto folders = GetProjectsFolders(app, *user);
  if (!folders) return ErrorResponse(folders.error());
  boost::json::array list;
  list.reserve(folders->size());
  for (const ProjectFolder& f : *folders) list.push_back(ToJson(f));
  boost::json::value projects = nullptr;
  if (auto outside = GetProjectsWithoutFolders(app, *user); outside) {
    projects = ToJson(*outside);
  }  // a failure is logged by the operation; "Projects" stays null
  return JsonResponse(boost::json::object{{"Folders", std::move(list)},
                                          {"Projects", std::move(projects)}});
}

API::Response API::getMyTasks(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonOr(GetMyTasks(app, *user));
}

API::Response API::getFavouriteProjects(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonOr(GetFavouriteProjects(app, *user));
}

API::Response API::getRecentTasks(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonOr(GetRecentTasks(app, *user));
}

API::Response API::getDeletedTasks(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonOr(GetDeletedTasks(app, *user));
}

API::Response API::getTasksFromParameters(Request& r) {
  // The body is decoded before the user is found, so a malformed body is answered before any
  // session or admin check.
  std::string searchType;
  std::vector<std::string> ids;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("SearchType", searchType);
        f.Texts("Ids", ids);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // Only system administrators may fetch tasks by search type and ids.
  if (auto err = RequireSystemAdmin(user->Role)) return ErrorResponse(*err);
  auto tasks = GetTasksFromParameters(app, searchType, ids);
  if (!tasks) return ErrorResponse(tasks.error());
  // An empty inner result answers JSON null; otherwise the answer is its JSON form.
  return JsonResponse(*tasks ? ToJson(**tasks) : boost::json::value(nullptr));
}

API::Response API::getAllProjects(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // Listing every project is limited to system administrators.
  if (auto err = RequireSystemAdmin(user->Role)) return ErrorResponse(*err);
  return jsonOr(GetAllProjects(app));
}

API::Response API::getProjectMembers(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // Answers with the public JSON form of each member user. The path id names the project.
  return jsonUsers(GetProjectMembers(app, *user, r.Var("id")));
}

API::Response API::createProjectFolder(Request& r) {
  std::string title;
  FolderProperties properties;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("Title", title);
        // Properties is a nested object read through its own field reader.
        f.Object("Properties", [&](FieldReader& p) { readFolderProperties(p, properties); });
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonOr(CreateProjectFolder(app, *user, title, properties));
}

API::Response API::getProjectsInFolder(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonOr(GetProjectsInFolders(app, *user, r.Var("id")));
}

API::Response API::patchFolder(Request& r) {
  ProjectFolderPatch patch;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("Title", patch.Title);
        f.Object("Properties", [&](FieldReader& p) {
          // Properties is engaged only inside this callback. An absent "Properties" object
          // therefore leaves it empty, while one with an empty colour reaches PatchFolder as an
          // engaged value.
          patch.Properties.emplace();
          readFolderProperties(p, *patch.Properties);
        });
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonOr(PatchFolder(app, *user, patch, r.Var("id")));
}

API::Response API::deleteProjectFolder(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // Answers empty on success, or with the error DeleteProjectFolder returns.
  return emptyOr(DeleteProjectFolder(app, *user, r.Var("id")));
}

API::Response API::getProjects(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonOr(GetProjects(app, *user));
}

API::Response API::getProjectByID(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonOr(GetProjectByID(app, *user, r.Var("id")));
}

API::Response API::createProject(Request& r) {
  Project project;
  if (auto err = DecodeBody(
          r, [&](FieldReader& f) { readProject(f, project); }, NullBody::Refused)) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // The path id is passed on together with the decoded project.
  return jsonOr(CreateProject(app, *user, project, r.Var("id")));
}

API::Response API::addProjectToFavourite(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return emptyOr(AddProjectToFavourite(app, *user, r.Var("id")));
}

API::Response API::addMemberToProject(Request& r) {
  std::vector<std::string> members;
  // Members is a list of strings. The answer is the member list that AddMemberToProject returns.
  if (auto err = DecodeBody(r, [&](FieldReader& f) { f.Texts("Members", members); })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonMembers(AddMemberToProject(app, *user, r.Var("id"), members));
}

API::Response API::removeMemberFromProject(Request& r) {
  std::string member;
  // Removal takes a single member, where adding takes a list.
  if (auto err = DecodeBody(r, [&](FieldReader& f) { f.Text("Member", member); })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return emptyOr(RemoveMemberFromProject(app, *user, r.Var("id"), member));
}

API::Response API::patchProject(Request& r) {
  ProjectPatch patch;
  // Same fields as readProject, but under capitalized keys.
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("Title", patch.Title);
        f.Text("Description", patch.Description);
        f.Text("Properties", patch.Properties);
        f.Int("StartDate", patch.StartDate);
        f.Int("EndDate", patch.EndDate);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonOr(PatchProject(app, *user, r.Var("id"), patch));
}

API::Response API::deleteProject(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return emptyOr(DeleteProject(app, *user, r.Var("id")));
}

API::Response API::getTasks(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonOr(GetTasks(app, *user, r.Var("id")));
}

API::Response API::createTask(Request& r) {
  Task task;
  // A task body that is JSON null is refused, as for createProject. The handling of file_ids is in
  // readTask.
  if (auto err = DecodeBody(r, [&](FieldReader& f) { readTask(f, task); }, NullBody::Refused)) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return jsonOr(CreateTask(app, *user, task, r.Var("id")));
}

API::Response API::trashTask(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // Trash, delete and restore all take the project and task from the path and answer empty on
  // success.
  return emptyOr(TrashTask(app, *user, r.Var("id"), r.Var("task")));
}

API::Response API::deleteTask(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return emptyOr(DeleteTask(app, *user, r.Var("id"), r.Var("task")));
}

API::Response API::restoreTask(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return emptyOr(RestoreTask(app, *user, r.Var("id"), r.Var("task")));
}

API::Response API::patchTask(Request& r) {
  TaskPatch patch;
  if (auto err = DecodeBody(r, [&](FieldReader& f) { readTaskPatch(f, patch); })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // Both path ids go along with the patch. Any ProjectID in the body is passed inside the patch as
  // read.
  return jsonOr(PatchTask(app, *user, r.Var("id"), r.Var("task"), patch));
}

API::Response API::addTaskFile(Request& r) {
  std::string fileID;
  // The file id comes from the body; the project and task come from the path.
  if (auto err = DecodeBody(r, [&](FieldReader& f) { f.Text("FileID", fileID); })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return emptyOr(AddTaskFile(app, *user, r.Var("id"), r.Var("task"), fileID));
}

API::Response API::removeTaskFile(Request& r) {
  std::string fileID;
  if (auto err = DecodeBody(r, [&](FieldReader& f) { f.Text("FileID", fileID); })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return emptyOr(RemoveTaskFile(app, *user, r.Var("id"), r.Var("task"), fileID));
}

API::Response API::assignTask(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // The assignee comes from the third path variable {user}, not from the body.
  return emptyOr(AssignTask(app, *user, r.Var("id"), r.Var("task"), r.Var("user")));
}

API::Response API::removeMemberFromTask(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // Unlike assignTask, no user is named; only the project and task ids are passed.
  return emptyOr(RemoveMemberFromTask(app, *user, r.Var("id"), r.Var("task")));
}

}  // namespace orvalis
