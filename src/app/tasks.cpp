// The task rules: creating, patching, trashing, restoring and deleting tasks, assigning them,
// attaching files (shared with the project's members) and the task lists. A refused change
// writes no activity and no notice: both follow the stored change.
#include <array>
#include <functional>
#include <unordered_set>

#include <boost/json.hpp>

#include "app/app.h"
#include "app/errors.h"
#include "app/projects.h"
#include "store/file_store.h"
#include "store/projects_store.h"
#include "store/user_store.h"
#include "utils/clock.h"

namespace orvalis {
namespace {

// Each answer pairs a message with a status. Several refusals, such as kDeleteFailed and
// kRestoreFailed, answer both a failed lookup and a task of another project.
const AppError kNotMember{"Not a member of this project", 400};
const AppError kNotAllowedCreate{"You are not allowed to create tasks", 403};
const AppError kRetrieveProjectsFailed{"Failed to retrieve projects", 400};
const AppError kNotAllowedDelete{"You are not allowed to delete tasks", 403};
const AppError kDeleteFailed{"Failed to delete task", 403};
const AppError kNotAllowedModify{"You are not allowed to modify this project", 403};
const AppError kRestoreFailed{"Failed to restore task", 403};
const AppError kNotAllowedEdit{"You are not allowed to edit tasks", 403};
const AppError kError{"Error", 400};
const AppError kNotInProject{"Task doesn't exist in project", 400};
const AppError kUpdateFailed{"Failed to update task", 400};
const AppError kShareFailed{"Failed to share file", 400};
const AppError kCantShare{"You can't share this file", 403};
const AppError kProjectTasksFailed{"Failed to retrieve project tasks", 400};
const AppError kTasksFailed{"Failed to retrieve tasks", 400};
const AppError kDeactivated{"This user is deactivated", 403};
const AppError kAssignFailed{"Failed to assign user to task", 400};

// The app name that every task activity and notification in this file is filed under.
constexpr std::string_view kProjectsApp = "projects";

// Only an exact viewer role is refused. Every mutating path below checks it, while GetTasks lets
// viewers read.
bool isViewer(const ProjectMember& m) { return m.Role == kRoleViewer; }

// The caller's source location is captured by the default argument and passed on to FromFailure
// with the fixed detail "projects store missing".
AppError storeMissing(const AppError& answer,
                      std::source_location where = std::source_location::current()) {
  return FromFailure("projects store missing", answer, where);
}

// The status is matched exactly and case-sensitively. "in progress" gives
// "task_status_in_progress", but "In Progress" or any unlisted status gives an empty view, and
// PatchTask passes that empty view to CreateActivity unchanged.
std::string_view statusActivity(std::string_view status) {
  static const std::array<std::pair<std::string_view, std::string_view>, 6> table{{
      {"open", "task_status_open"},
      {"closed", "task_status_closed"},
      {"on hold", "task_status_on_hold"},
      {"overdue", "task_status_overdue"},
      {"completed", "task_status_complete"},
      {"in progress", "task_status_in_progress"},
  }};
  // A linear scan over the six pairs; the first equal status wins.
  for (const auto& [s, type] : table) {
    if (s == status) return type;
  }
  return {};
}

// Runs a read-change-write of one task (a patch, a file change) with the task's row locked, so
// that two at once, in this process or another, never lose each other's change. `change`
// answers a refusal or a failed write; nothing of it is kept then.
std::optional<AppError> changeTask(App& app, std::string_view taskID, const AppError& failed,
                                   const std::function<std::optional<AppError>()>& change) {
  // Lives outside the transaction so the caller can still see the refusal after Transaction
  // returns.
  std::optional<AppError> refused;
  auto done = app.Store.Transaction([&]() -> std::expected<void, StoreError> {
    // Cleared on each run because the store may run the lambda again on a retry. A refusal from an
    // earlier attempt must not survive a later attempt that succeeds.
    refused.reset();
    // The row is locked before `change` reads it, so the state it reads is the one its write
    // replaces. A lock failure returns the store error with `refused` left empty.
    if (auto locked = app.Store.Projects->LockTask(taskID); !locked) return locked;
    refused = change();
    // The Invalid error only serves to abort the transaction. The caller gets the original refusal
    // through `refused`, not this prefixed message.
    if (refused) return std::unexpected(StoreError::Invalid("task: " + refused->Message));
    return {};
  });
  // A conflict that outlasted its retries is no refusal, whatever the change made of it.
  if (!done && done.error().kind == StoreError::Kind::Busy) return FromStore(done.error(), failed);
  // When there is no busy conflict, a refusal wins over the store error. For example, a task of
  // another project answers kNotInProject (400) rather than `failed`. A failure without a refusal,
  // such as a lock or commit error, is mapped onto `failed`.
  if (refused) return refused;
  if (!done) return FromStore(done.error(), failed);
  return std::nullopt;
}

// The IDs of the task's loaded files without `fileID`.
std::vector<std::string> otherFileIDs(const Task& task, std::string_view fileID) {
  // Unloaded files give an empty list.
  std::vector<std::string> ids;
  if (!task.Files) return ids;
  for (const File& f : *task.Files) {
    // Empty IDs are dropped, as is every copy of `fileID`. Re-adding a file that is already
    // attached therefore leaves it once, at the end of the list.
    if (!f.ID.empty() && f.ID != fileID) ids.push_back(f.ID);
  }
  return ids;
}

// The first steps of a change to a task's files: a member who may edit, then the task itself,
// which must be of the project (read under the task's lock, which the caller holds).
std::optional<AppError> mayEditTasks(App& app, const User& user, std::string_view projectID) {
  // A store error or a refused membership comes back as projectMembership answered it.
  auto member = projectMembership(app, user, projectID);
  if (!member) return member.error();
  if (isViewer(*member)) return kNotAllowedEdit;
  return std::nullopt;
}

// The file as the attacher may hand it to a project: his own, or one he may share on.
std::expected<File, AppError> attachable(App& app, const User& user, std::string_view fileID) {
  // HasPermission's refusal passes through unchanged. Only the share check below is added here.
  auto file = HasPermission(app, fileID, user);
  if (!file) return std::unexpected(file.error());
  // Attaching shares the file with every member: it takes the right to share it.
  if (!file->IsOwner(user.ID) && !file->AllowReShare) return std::unexpected(kCantShare);
  return std::move(*file);
}

// The project's rows of a task file: the template (parent "0", share_with the project) and one
// per member other than the attacher, in one insert. They name the attacher and end no later
// than his own right on the file; no flags.
std::expected<void, StoreError> shareWithProject(App& app, const File& file, const User& attacher,
                                                 const std::vector<ProjectMember>& members,
                                                 std::string_view projectID) {
  // The owner's rows get an empty expiration. A sharer's rows copy his own file.Expiration.
  const std::string expiration = file.IsOwner(attacher.ID) ? std::string() : file.Expiration;
  // One timestamp for every row of this insert.
  const std::int64_t now = utils::Now();
  auto row = [&](std::string_view parent, std::string_view with) {
    SharedFile r;
    r.FileID = file.ID;
    r.Parent = std::string(parent);
    r.Initiator = attacher.ID;
    r.ShareType = SHARE_TYPE_PROJECT;
    r.ShareWith = std::string(with);
    r.Expiration = expiration;
    r.Created = now;
    return r;
  };
  // The template row comes first, with parent "0". Member rows take the project ID as parent and
  // the member as share_with. For example, members A (the attacher), B and C give three rows: the
  // template, B and C.
  std::vector<SharedFile> rows{row("0", projectID)};
  for (const ProjectMember& m : members) {
    if (m.UserID != attacher.ID) rows.push_back(row(projectID, m.UserID));
  }
  // One NewShares call for all rows. A project with no other members still gets the template row.
  return app.Store.File->NewShares(rows);
}

// Drops the project's rows of each file that no task of the project still holds (a trashed
// task may come back, so it holds its files too). `remaining` are the project's tasks left.
void releaseTaskFiles(App& app, std::string_view projectID, const std::vector<std::string>& fileIDs,
                      const std::vector<Task>& remaining) {
  // Any task left in the list counts as a holder, trashed or not.
  std::unordered_set<std::string> held;
  for (const Task& t : remaining) {
    if (!t.Files) continue;
    for (const File& f : *t.Files) held.insert(f.ID);
  }
  std::unordered_set<std::string> done;
  for (const std::string& id : fileIDs) {
    // Skips held files and repeated IDs. DeleteTask's list can name a file twice when the task and
    // its child both hold it, and it is released only once.
    if (held.contains(id) || !done.insert(id).second) continue;
    // A failed release is logged and the loop goes on with the next file; the caller's answer does
    // not change.
    if (auto r = app.Store.File->DeleteShareFromProject(id, projectID, ""); !r) {
      ovlog::Error("%s", r.error().detail);
    }
  }
}

// Every task of the project, trashed ones included, with its files.
std::expected<std::vector<Task>, StoreError> allTasksOf(App& app, std::string_view projectID) {
  // Asks for this one project only. A store answer with no vector counts as no tasks.
  auto tasks = app.Store.Projects->GetTasksFromProjectIDS({std::string(projectID)});
  if (!tasks) return std::unexpected(tasks.error());
  return tasks->value_or(std::vector<Task>{});
}

std::expected<Task, AppError> taskOfProject(App& app, std::string_view projectID,
                                            std::string_view taskID) {
  // A store error is mapped onto kBadRequest. A task of another project gets the same kBadRequest,
  // so both read alike to the caller.
  auto task = app.Store.Projects->GetTaskByID(taskID);
  if (!task) return std::unexpected(FromStore(task.error(), kBadRequest));
  if (task->ProjectID != projectID) return std::unexpected(kBadRequest);
  return std::move(*task);
}

}  // namespace

std::expected<Task, AppError> CreateTask(App& app, const User& user, const Task& task,
                                         std::string_view projectID) {
  // Order: membership, the viewer check, file checks, the assignee check, the insert, share rows,
  // then notices and activity.
  auto member = projectMembership(app, user, projectID);
  if (!member) return std::unexpected(member.error());
  if (isViewer(*member)) return std::unexpected(kNotAllowedCreate);
  Task t = task;
  std::vector<File> given;
  if (t.FileIDS && !t.FileIDS->empty()) {
    // The file store is only required when files are named; a task without files is created
    // without it.
    if (!app.Store.File) return std::unexpected(FromFailure("file store missing", kBadRequest));
    // Naming a file here hands it to the project as attaching does, and takes the same right:
    // the task keeps the files that pass that check, and the others are left out of it.
    std::unordered_set<std::string> seen;
    for (const std::string& id : *t.FileIDS) {
      // Each ID is looked at once. For example, ["a","b","a"] with "b" refused keeps ["a"].
      if (!seen.insert(id).second) continue;
      auto file = attachable(app, user, id);
      if (!file) {
        ovlog::Info("task create: file %s left out: %s", id, file.error().Message);
        continue;
      }
      given.push_back(std::move(*file));
    }
    // FileIDS is replaced by the files that passed, in first-seen order. The stored task then
    // names exactly the files shared below.
    std::vector<std::string> kept;
    for (const File& f : given) kept.push_back(f.ID);
    t.FileIDS = std::move(kept);
  }
  // An empty AssignedTo means unassigned and skips the member check.
  if (!t.AssignedTo.empty()) {
    // Only a member of the project may be given its task.
    if (auto assignee = app.Store.Projects->IsMemberOfProject(t.AssignedTo, projectID); !assignee) {
      return std::unexpected(FromStore(assignee.error(), kNotMember));
    }
  }
  // The task is written first; the share rows follow outside any transaction. A share failure then
  // answers kShareFailed after the task has been created.
  auto made = app.Store.Projects->CreateTask(user, t, projectID);
  if (!made) return std::unexpected(FromStore(made.error(), kRetrieveProjectsFailed));
  if (!given.empty()) {
    // Members are read once and reused for every file; each file gets its own insert.
    auto members = app.Store.Projects->GetProjectMembers(projectID);
    if (!members) return std::unexpected(FromStore(members.error(), kShareFailed));
    for (const File& f : given) {
      if (auto r = shareWithProject(app, f, user, *members, projectID); !r) {
        return std::unexpected(FromStore(r.error(), kShareFailed));
      }
    }
  }
  // Notices and activity are written only after every step above succeeded. The extra assignment
  // notice follows the stored task's assignee.
  CreateTaskNotification(app, projectID, made->ID, user, kProjectsApp, "task_create");
  CreateActivity(app, user.ID, kProjectsApp, "task_create", projectID, made->ID,
                 {{"name", made->Title}});
  if (!made->AssignedTo.empty()) {
    CreateTaskNotification(app, projectID, made->ID, user, kProjectsApp, "task_assigned");
  }
  return std::move(*made);
}

std::optional<AppError> TrashTask(App& app, const User& user, std::string_view projectID,
                                  std::string_view taskID) {
  // Trashing keeps the task's files shared: releaseTaskFiles treats trashed tasks as holders.
  auto member = projectMembership(app, user, projectID);
  if (!member) return member.error();
  if (isViewer(*member)) return kNotAllowedDelete;
  auto task = app.Store.Projects->GetTaskByID(taskID);
  // A failed lookup and a task of another project both answer kDeleteFailed. The store's own error
  // is not kept.
  if (!task || task->ProjectID != projectID) return kDeleteFailed;
  if (auto r = app.Store.Projects->TrashTask(user, projectID, taskID); !r) {
    return FromStore(r.error(), kDeleteFailed);
  }
  CreateActivity(app, user.ID, kProjectsApp, "task_delete", projectID, task->ID,
                 {{"name", task->Title}});
  CreateTaskNotification(app, projectID, task->ID, user, kProjectsApp, "task_delete");
  return std::nullopt;
}

std::optional<AppError> DeleteTask(App& app, const User& user, std::string_view projectID,
                                   std::string_view taskID) {
  auto member = projectMembership(app, user, projectID);
  if (!member) return member.error();
  if (isViewer(*member)) return kNotAllowedDelete;
  auto task = app.Store.Projects->GetTaskByID(taskID);
  if (!task || task->ProjectID != projectID) return kDeleteFailed;
  // Read before the delete so the deleted task and its children are still listed with their files.
  // The same list then gives the tasks that remain.
  auto tasks = allTasksOf(app, projectID);
  if (!tasks) return FromStore(tasks.error(), kDeleteFailed);
  if (auto r = app.Store.Projects->DeleteTask(projectID, task->ID); !r) {
    return FromStore(r.error(), kDeleteFailed);
  }
  // The task goes with its direct children; their files stay shared only while another task
  // of the project holds them.
  std::vector<std::string> released;
  std::vector<Task> remaining;
  for (Task& t : *tasks) {
    // Only direct children go with the task. For example, with task T, child C and grandchild G,
    // the files of T and C are released unless G or another remaining task holds them.
    if (t.ID != task->ID && t.ParentID != task->ID) {
      remaining.push_back(std::move(t));
      continue;
    }
    if (!t.Files) continue;
    for (const File& f : *t.Files) released.push_back(f.ID);
  }
  // Without a file store, the project's share rows are left in place.
  if (app.Store.File) releaseTaskFiles(app, projectID, released, remaining);
  return std::nullopt;
}

std::optional<AppError> RestoreTask(App& app, const User& user, std::string_view projectID,
                                    std::string_view taskID) {
  auto member = projectMembership(app, user, projectID);
  if (!member) return member.error();
  // Restoring writes no activity and no notice, unlike trashing.
  if (isViewer(*member)) return kNotAllowedModify;
  auto task = app.Store.Projects->GetTaskByID(taskID);
  if (!task || task->ProjectID != projectID) return kRestoreFailed;
  if (auto r = app.Store.Projects->RestoreTask(user, projectID, task->ID); !r) {
    return FromStore(r.error(), kRestoreFailed);
  }
  return std::nullopt;
}

std::expected<Task, AppError> PatchTask(App& app, const User& user, std::string_view projectID,
                                        std::string_view taskID, const TaskPatch& patch) {
  auto member = projectMembership(app, user, projectID);
  if (!member) return std::unexpected(member.error());
  if (isViewer(*member)) return std::unexpected(kNotAllowedEdit);

  // Set by the last run of the lambda. `stored` is always filled once changeTask succeeds.
  std::optional<Task> stored;
  Task patched;
  if (auto refused = changeTask(app, taskID, kUpdateFailed, [&]() -> std::optional<AppError> {
        auto found = app.Store.Projects->GetTaskByID(taskID);
        if (!found) return FromStore(found.error(), kError);
        // Checked before patching, on the row read under the lock.
        if (found->ProjectID != projectID) return kNotInProject;
        stored = std::move(*found);
        patched = *stored;
        // The patch may carry its own ProjectID, so the project is checked again on the result.
        patched.Patch(patch);
        // A task never moves to another project; refused before anything is written.
        if (patched.ProjectID != projectID) return kNotInProject;
        if (auto r = app.Store.Projects->UpdateTask(patched); !r) {
          return FromStore(r.error(), kUpdateFailed);
        }
        return std::nullopt;
      })) {
    return std::unexpected(*refused);
  }

  // A notice and an activity are written only when the status really changes. A patch with no
  // status, or the same status, writes neither.
  if (patch.Status && *patch.Status != stored->Status) {
    std::vector<User> told;
    if (app.Store.User) {
      // The creator and the assignee are the only candidates, and the acting user is never told.
      std::vector<std::string> whom{stored->CreatedBy};
      if (!stored->AssignedTo.empty()) whom.push_back(stored->AssignedTo);
      for (const std::string& id : whom) {
        auto found = app.Store.User->FindUserByID(id);
        // A failed lookup is logged and skipped; a user who is not found is skipped silently.
        if (!found) {
          ovlog::Error("%s", found.error().detail);
        } else if (*found && (*found)->ID != user.ID) {
          told.push_back(**found);
        }
      }
    }
    for (const User& receiver : told) {
      NotifyTaskOwnerOrAssignee(app, projectID, receiver, *stored, *patch.Status, user,
                                kProjectsApp, "task_assigned");
    }
    // The activity is written even when there is no user store and nobody was told.
    CreateActivity(app, user.ID, kProjectsApp, statusActivity(*patch.Status), projectID, stored->ID,
                   {{"name", stored->Title}, {"status", *patch.Status}});
  }
  // The patched copy built in memory, not a fresh read of the row.
  return patched;
}

std::optional<AppError> AddTaskFile(App& app, const User& user, std::string_view projectID,
                                    std::string_view taskID, std::string_view fileID) {
  // Membership is checked before the lock, outside the transaction; the task itself is checked
  // inside it.
  if (auto refused = mayEditTasks(app, user, projectID)) return refused;
  if (!app.Store.File) return FromFailure("file store missing", kShareFailed);

  std::optional<File> file;
  if (auto refused = changeTask(app, taskID, kUpdateFailed, [&]() -> std::optional<AppError> {
        // The task is read under the lock, so a concurrent attach cannot be lost from FileIDS.
        auto task = taskOfProject(app, projectID, taskID);
        if (!task) return task.error();
        auto given = attachable(app, user, fileID);
        if (!given) return given.error();
        file = std::move(*given);
        // The attached file is moved to, or added at, the end of the list.
        std::vector<std::string> ids = otherFileIDs(*task, file->ID);
        ids.push_back(file->ID);
        task->FileIDS = std::move(ids);
        if (auto r = app.Store.Projects->UpdateTask(*task); !r) {
          return FromStore(r.error(), kUpdateFailed);
        }
        return std::nullopt;
      })) {
    return refused;
  }
  // Share rows are written after the commit and outside the transaction, for the members as they
  // are at this point.
  auto members = app.Store.Projects->GetProjectMembers(projectID);
  if (!members) return FromStore(members.error(), kUpdateFailed);
  if (auto r = shareWithProject(app, *file, user, *members, projectID); !r) {
    return FromStore(r.error(), kShareFailed);
  }
  return std::nullopt;
}

std::optional<AppError> RemoveTaskFile(App& app, const User& user, std::string_view projectID,
                                       std::string_view taskID, std::string_view fileID) {
  if (auto refused = mayEditTasks(app, user, projectID)) return refused;
  if (!app.Store.File) return FromFailure("file store missing", kUpdateFailed);

  std::optional<File> file;
  if (auto refused = changeTask(app, taskID, kUpdateFailed, [&]() -> std::optional<AppError> {
        auto task = taskOfProject(app, projectID, taskID);
        if (!task) return task.error();
        // Removing only needs the file to be visible to the user; no re-share right is asked for.
        auto named = HasPermission(app, fileID, user);
        if (!named) return named.error();
        file = std::move(*named);
        task->FileIDS = otherFileIDs(*task, file->ID);
        if (auto r = app.Store.Projects->UpdateTask(*task); !r) {
          return FromStore(r.error(), kUpdateFailed);
        }
        return std::nullopt;
      })) {
    return refused;
  }
  // Release happens after the commit. A failed read leaves the share rows in place and still
  // answers success.
  auto tasks = allTasksOf(app, projectID);
  if (!tasks) {
    ovlog::Error("%s", tasks.error().detail);  // the rows stay: another task may hold the file
    return std::nullopt;
  }
  // The changed task does not count as a holder. The file's rows go unless another task of the
  // project still holds it.
  std::erase_if(*tasks, [&](const Task& t) { return t.ID == taskID; });
  releaseTaskFiles(app, projectID, {file->ID}, *tasks);
  return std::nullopt;
}

std::expected<std::vector<Task>, AppError> GetTasks(App& app, const User& user,
                                                    std::string_view projectID) {
  // Any member may list, viewers included; the role is not looked at.
  if (auto member = projectMembership(app, user, projectID); !member) {
    return std::unexpected(member.error());
  }
  auto tasks = app.Store.Projects->GetTasks(projectID);
  if (!tasks) return std::unexpected(FromStore(tasks.error(), kProjectTasksFailed));
  return std::move(*tasks);
}

std::expected<std::vector<Task>, AppError> GetMyTasks(App& app, const User& user) {
  // Project-less reads check the store's presence themselves, since no membership lookup precedes
  // them.
  if (!app.Store.Projects) return std::unexpected(storeMissing(kTasksFailed));
  auto tasks = app.Store.Projects->GetMyTasks(user);
  if (!tasks) return std::unexpected(FromStore(tasks.error(), kTasksFailed));
  return std::move(*tasks);
}

std::expected<std::vector<Task>, AppError> GetRecentTasks(App& app, const User& user) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kTasksFailed));
  auto tasks = app.Store.Projects->GetRecentTasks(user);
  if (!tasks) return std::unexpected(FromStore(tasks.error(), kTasksFailed));
  return std::move(*tasks);
}

std::expected<std::vector<Task>, AppError> GetDeletedTasks(App& app, const User& user) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kTasksFailed));
  auto tasks = app.Store.Projects->GetDeletedTasks(user);
  if (!tasks) return std::unexpected(FromStore(tasks.error(), kTasksFailed));
  return std::move(*tasks);
}

std::expected<std::optional<std::vector<Task>>, AppError> GetTasksFromParameters(
    App& app, std::string_view searcType, const std::vector<std::string>& ids) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kTasksFailed));
  std::vector<std::string> projects;
  // "folder" expands the IDs as folder IDs into their projects; any other type takes the IDs as
  // project IDs. A failure on any folder answers kRetrieveProjectsFailed and drops the store
  // error.
  if (searcType == "folder") {
    for (const std::string& folder : ids) {
      auto filed = app.Store.Projects->GetAllProjectsInFolder(folder);
      if (!filed) return std::unexpected(kRetrieveProjectsFailed);
      for (const Project& p : *filed) projects.push_back(p.ID);
    }
  } else {
    projects = ids;
  }
  auto tasks = app.Store.Projects->GetTasksFromProjectIDS(projects);
  if (!tasks) return std::unexpected(FromStore(tasks.error(), kTasksFailed));
  return std::move(*tasks);
}

std::optional<AppError> AssignTask(App& app, const User& user, std::string_view projectID,
                                   std::string_view taskID, std::string_view userID) {
  // The assignee is checked before the caller's membership, so an unknown or deactivated assignee
  // is reported first.
  if (!app.Store.User || !app.Store.Projects) return storeMissing(kNotFound);
  auto assignee = app.Store.User->FindUserByID(userID);
  if (!assignee) return FromStore(assignee.error(), kNotFound);
  // A lookup that succeeds with no user counts as not found.
  if (!*assignee) return kNotFound;
  // Any nonzero DeactivatedAt refuses the assignment.
  if ((*assignee)->DeactivatedAt != 0) return kDeactivated;
  auto member = projectMembership(app, user, projectID);
  if (!member) return member.error();
  if (isViewer(*member)) return kNotAllowedEdit;
  // Only a member of the project may be given its task.
  if (auto theirs = app.Store.Projects->IsMemberOfProject(userID, projectID); !theirs) {
    return FromStore(theirs.error(), kNotMember);
  }
  auto task = app.Store.Projects->GetTaskByID(taskID);
  // A failed lookup and a task of another project both answer kAssignFailed.
  if (!task || task->ProjectID != projectID) return kAssignFailed;
  if (auto r = app.Store.Projects->AssignTask(projectID, taskID, userID); !r) {
    return FromStore(r.error(), kAssignFailed);
  }
  // Assigning writes a notice but no activity.
  CreateTaskNotification(app, projectID, taskID, user, kProjectsApp, "task_assigned");
  return std::nullopt;
}

std::optional<AppError> RemoveMemberFromTask(App& app, const User& user, std::string_view projectID,
                                             std::string_view taskID) {
  auto member = projectMembership(app, user, projectID);
  if (!member) return member.error();
  if (isViewer(*member)) return kNotAllowedEdit;
  // Only the membership and viewer checks run here; the store gets the project and task IDs as
  // given.
  if (auto r = app.Store.Projects->RemoveMemberFromTask(projectID, taskID); !r) {
    return FromStore(r.error(), kAssignFailed);
  }
  return std::nullopt;
}

}  // namespace orvalis
