// Project and task events as notifications: one record per receiver, app "projects" and the
// project as item, each delivered on a background task as the receiver's switches say.
#include "app/app.h"
#include "app/notifications.h"
#include "app/projects.h"
#include "store/notification_store.h"
#include "store/projects_store.h"
#include "store/user_store.h"

namespace orvalis {
namespace {

// Subjects are set on each record after it is created: the project subject covers project events
// and single task status changes, the task subject covers task create, delete and assign, and the
// invite subject covers added members.
constexpr std::string_view kProjectSubject = "New project notification";
constexpr std::string_view kTaskSubject = "New task notification";
constexpr std::string_view kInviteSubject = "You have been added to project";

// Joins the two names with one space, so an empty LastName leaves a trailing space, e.g. "Ana ".
std::string fullName(const User& u) { return u.Name + " " + u.LastName; }

// The users behind the project's memberships, in the order the user store returns them; none
// (and logged) when a lookup fails.
std::optional<std::vector<User>> memberUsers(Store& store, std::string_view projectID) {
  auto members = store.Projects->GetProjectMembers(projectID);
  if (!members) {
    ovlog::Error("%s", members.error().detail);
    return std::nullopt;
  }
  std::vector<std::string> ids;
  ids.reserve(members->size());
  for (const ProjectMember& m : *members) ids.push_back(m.UserID);
  // A project with no memberships gives none without a log line and without asking the user store.
  if (ids.empty()) return std::nullopt;
  auto users = store.User->FindUsers(ids);
  if (!users) {
    ovlog::Error("%s", users.error().detail);
    return std::nullopt;
  }
  // The list follows the user store's order, not the membership order.
  return std::move(*users);
}

// Writes one record and starts its delivery; a failed write is logged and skips the receiver.
void writeAndDeliver(App& app, const User& creator, const User& receiver,
                            std::string_view message, std::string_view appName,
                            std::string_view type, std::string_view item,
                            std::string_view subject) {
  auto record =
      app.Store.Notifications->Create(creator, message, receiver.ID, appName, type, item);
  if (!record) {
    ovlog::Error("%s", record.error().detail);
    return;
  }
  // Create does not take a subject, so it is set on the returned record before that record is
  // moved into delivery.
  record->Subject = subject;
  StartNotifyUser(app, receiver, std::move(*record));
}

}  // namespace

void CreateProjectNotification(App& app, std::string_view projectID, const User& creator,
                               std::string_view message, std::string_view appName,
                               std::string_view notificationType) {
  // All three stores are checked up front: memberUsers reads Projects and User, and
  // writeAndDeliver writes through Notifications.
  if (!app.Store.Projects || !app.Store.User || !app.Store.Notifications) {
    ovlog::Error("project notifications: a store is not available");
    return;
  }
  auto users = memberUsers(app.Store, projectID);
  if (!users) return;
  for (const User& u : *users) {
    // The creator is skipped, e.g. members A, B and C with creator B give records for A and C
    // only.
    if (u.ID != creator.ID) {
      writeAndDeliver(app, creator, u, message, appName, notificationType, projectID,
                      kProjectSubject);
    }
  }
}

void SendProjectInviteNotification(App& app, const Project& project, const User& creator,
                                   const std::vector<User>& users) {
  // Only the notification store is needed, because the caller supplies the receivers.
  if (!app.Store.Notifications) {
    ovlog::Error("project notifications: the store is not available");
    return;
  }
  // The text is built once and shared by every receiver; app, type and item are fixed here
  // whatever the caller's context.
  const std::string text = fullName(creator) + " added you as member to project " + project.Title;
  for (const User& u : users) {
    if (u.ID != creator.ID) {
      writeAndDeliver(app, creator, u, text, "projects", "project_invite", project.ID,
                      kInviteSubject);
    }
  }
}

void NotifyTaskOwnerOrAssignee(App& app, std::string_view projectID, const User& user,
                               const Task& task, std::string_view status, const User& creator,
                               std::string_view appName, std::string_view notificationType) {
  if (!app.Store.Notifications) {
    ovlog::Error("project notifications: the store is not available");
    return;
  }
  const std::string text = fullName(creator) + " changed project task " + task.Title +
                           " status to " + std::string(status);
  // The receiver is taken as given: there is no membership lookup and no comparison with the
  // creator.
  writeAndDeliver(app, creator, user, text, appName, notificationType, projectID, kProjectSubject);
}

void CreateTaskNotification(App& app, std::string_view projectID, std::string_view taskID,
                            const User& creator, std::string_view appName,
                            std::string_view notificationType) {
  if (!app.Store.Projects || !app.Store.User || !app.Store.Notifications) {
    ovlog::Error("task notifications: a store is not available");
    return;
  }
  // The task is loaded for its title, its project and its assignee.
  auto task = app.Store.Projects->GetTaskByID(taskID);
  if (!task) {
    ovlog::Error("%s", task.error().detail);
    return;
  }
  // Receivers come from the task's own project, while the item written on each record is the
  // projectID argument.
  auto users = memberUsers(app.Store, task->ProjectID);
  if (!users) return;
  // An assignment goes only to the member whose ID equals AssignedTo; the creator is not filtered
  // out here, and an assignee who is not a member is told nothing.
  if (notificationType == "task_assigned") {
    const std::string text = fullName(creator) + " assigned task " + task->Title + " to you";
    for (const User& u : *users) {
      if (u.ID == task->AssignedTo) {
        writeAndDeliver(app, creator, u, text, appName, notificationType, projectID, kTaskSubject);
      }
    }
    return;
  }
  // Every type other than "task_delete" reads as a creation, e.g. "task_create" or "task_update"
  // both give " created task ".
  const std::string verb = notificationType == "task_delete" ? " deleted task " : " created task ";
  const std::string text = fullName(creator) + verb + task->Title;
  for (const User& u : *users) {
    if (u.ID != creator.ID) {
      writeAndDeliver(app, creator, u, text, appName, notificationType, projectID, kTaskSubject);
    }
  }
}

}  // namespace orvalis
