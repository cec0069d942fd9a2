// Projects: folders, projects, members, favourites, tasks and project notifications.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/project.h"
#include "domain/user.h"

namespace orvalis {

class App;

// ---- Projects: folders, projects, members, favourites ----
// Every rule that names a project first runs the membership test: no membership row is 400
// "Not a member of this project"; a "viewer" may read but not change.
std::expected<ProjectMember, AppError> projectMembership(App& app, const User& user,
                                                         std::string_view projectID);
std::expected<ProjectFolder, AppError> CreateProjectFolder(App& app, const User& user,
                                                           std::string_view title,
                                                           const FolderProperties& properties);
// Only the folder's owner may change, list or delete it, or file projects into it.
std::expected<ProjectFolder, AppError> PatchFolder(App& app, const User& user,
                                                   const ProjectFolderPatch& f,
                                                   std::string_view folderID);
// Deletes the folder and every project filed in it, for all their members, unannounced.
std::optional<AppError> DeleteProjectFolder(App& app, const User& user, std::string_view folderID);
std::expected<std::vector<ProjectFolder>, AppError> GetProjectsFolders(App& app, const User& user);
std::expected<ProjectFolder, AppError> GetProjectsInFolders(App& app, const User& user,
                                                            std::string_view folderID);
// The caller's projects that none of the caller's folders holds.
std::expected<std::vector<Project>, AppError> GetProjectsWithoutFolders(App& app, const User& user);
std::expected<Project, AppError> CreateProject(App& app, const User& user, const Project& p,
                                               std::string_view folderID);
std::optional<AppError> AddProjectToFavourite(App& app, const User& user,
                                              std::string_view projectID);
// The owner deletes the project for everyone (the members are told first); anyone else but
// a viewer leaves it.
std::optional<AppError> DeleteProject(App& app, const User& user, std::string_view projectID);
std::expected<Project, AppError> PatchProject(App& app, const User& user,
                                              std::string_view projectID,
                                              const ProjectPatch& patch);
std::expected<std::vector<ProjectMember>, AppError> AddMemberToProject(
    App& app, const User& user, std::string_view projectID,
    const std::vector<std::string>& members);
std::optional<AppError> RemoveMemberFromProject(App& app, const User& user,
                                                std::string_view projectID,
                                                std::string_view memberID);
std::expected<std::vector<Project>, AppError> GetProjects(App& app, const User& user);
// The members as users, in membership order; "system_admin" needs no membership.
std::expected<std::vector<User>, AppError> GetProjectMembers(App& app, const User& user,
                                                             std::string_view projectID);
std::expected<Project, AppError> GetProjectByID(App& app, const User& user,
                                                std::string_view projectID);
std::expected<std::vector<Project>, AppError> GetFavouriteProjects(App& app, const User& user);
std::expected<std::vector<Project>, AppError> GetAllProjects(App& app);

// ---- Projects: tasks ----
// Patches and file changes of one task run one at a time in this process, so that neither
// of two at once loses the other's change. Activity and notices follow a change only once it
// is stored.
std::expected<Task, AppError> CreateTask(App& app, const User& user, const Task& task,
                                         std::string_view projectID);
std::optional<AppError> TrashTask(App& app, const User& user, std::string_view projectID,
                                  std::string_view taskID);
std::optional<AppError> DeleteTask(App& app, const User& user, std::string_view projectID,
                                   std::string_view taskID);
std::optional<AppError> RestoreTask(App& app, const User& user, std::string_view projectID,
                                    std::string_view taskID);
std::expected<Task, AppError> PatchTask(App& app, const User& user, std::string_view projectID,
                                        std::string_view taskID, const TaskPatch& patch);
// Attaching shares the file with every member through the project's shares; it needs the
// file's owner or a re-share right (403 "You can't share this file").
std::optional<AppError> AddTaskFile(App& app, const User& user, std::string_view projectID,
                                    std::string_view taskID, std::string_view fileID);
std::optional<AppError> RemoveTaskFile(App& app, const User& user, std::string_view projectID,
                                       std::string_view taskID, std::string_view fileID);
std::expected<std::vector<Task>, AppError> GetTasks(App& app, const User& user,
                                                    std::string_view projectID);
std::expected<std::vector<Task>, AppError> GetMyTasks(App& app, const User& user);
std::expected<std::vector<Task>, AppError> GetRecentTasks(App& app, const User& user);
std::expected<std::vector<Task>, AppError> GetDeletedTasks(App& app, const User& user);
// Tasks of the projects named (or of the projects filed in the folders named, "folder");
// none for no IDs.
std::expected<std::optional<std::vector<Task>>, AppError> GetTasksFromParameters(
    App& app, std::string_view searcType, const std::vector<std::string>& ids);
// The assignee must be an active member of the project.
std::optional<AppError> AssignTask(App& app, const User& user, std::string_view projectID,
                                   std::string_view taskID, std::string_view userID);
std::optional<AppError> RemoveMemberFromTask(App& app, const User& user, std::string_view projectID,
                                             std::string_view taskID);

// ---- Projects: notifications ----
// Each writes one record per receiver (app "projects", item the project) and starts its
// delivery; failures are only logged.
void CreateProjectNotification(App& app, std::string_view projectID, const User& creator,
                               std::string_view message, std::string_view appName,
                               std::string_view notificationType);
void SendProjectInviteNotification(App& app, const Project& project, const User& creator,
                                   const std::vector<User>& users);
void NotifyTaskOwnerOrAssignee(App& app, std::string_view projectID, const User& user,
                               const Task& task, std::string_view status, const User& creator,
                               std::string_view appName, std::string_view notificationType);
void CreateTaskNotification(App& app, std::string_view projectID, std::string_view taskID,
                            const User& creator, std::string_view appName,
                            std::string_view notificationType);

}  // namespace orvalis
