// The store interface for projects, memberships, project folders, project favourites and
// tasks. It checks no rights: the project and task rules decide who may call what. Statements
// run without transactions: a multi-statement operation stops at the first failure and keeps
// what already ran. Lists of projects and tasks read their extras (completion status, files,
// project details) with one query per list, never one per row.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/project.h"
#include "domain/project_metadata.h"
#include "domain/user.h"

namespace orvalis {

class ProjectsStore {
 public:
  virtual ~ProjectsStore() = default;

  // ---- projects and memberships ----

  // Inserts the project, the user's "owner" membership and, unless folderID is "0", the
  // user's folder entry; the new project with its completion status.
  virtual std::expected<Project, StoreError> CreateProject(const User& user,
                                                           const Project& project,
                                                           std::string_view folderID) = 0;
  // Sets title, description, properties and the two dates.
  virtual std::expected<void, StoreError> UpdateProject(const Project& project) = 0;
  // Deletes the project, all its tasks, its memberships and its type-3 share rows (the task
  // file templates and the members' copies), so former members lose the task files.
  virtual std::expected<void, StoreError> DeleteProject(std::string_view projectID) = 0;
  // Writes a "member" row per user (rows the unique key refuses are skipped) and gives each a
  // copy of the project's share templates; one new membership per user, in order. An empty
  // list is an error.
  virtual std::expected<std::vector<ProjectMember>, StoreError> AddMemberToProject(
      std::string_view projectID, const std::vector<User>& users) = 0;
  // Deletes the membership, the member's copies of the project's shares and clears the
  // member's assignments in the project.
  virtual std::expected<void, StoreError> RemoveMemberFromProject(std::string_view projectID,
                                                                  std::string_view userID) = 0;
  // The user's membership; Kind::NotFound when there is none.
  virtual std::expected<ProjectMember, StoreError> IsMemberOfProject(
      std::string_view userID, std::string_view projectID) = 0;
  virtual std::expected<std::vector<ProjectMember>, StoreError> GetProjectMembers(
      std::string_view projectID) = 0;
  // The project with the user's favourite flag; an empty project when there is none.
  virtual std::expected<Project, StoreError> GetProjectByID(const User& user,
                                                            std::string_view projectID) = 0;
  // The user's projects, without status or flag.
  virtual std::expected<std::vector<Project>, StoreError> GetProjects(const User& user) = 0;
  // The user's projects not filed in any of the user's folders.
  virtual std::expected<std::vector<Project>, StoreError> GetProjectsWithoutFolders(
      const User& user) = 0;
  // The user's projects marked favourite, with their completion status (flag left false).
  virtual std::expected<std::vector<Project>, StoreError> GetFavouriteProjects(
      const User& user) = 0;
  // Toggles the user's favourite mark of the project.
  virtual std::expected<void, StoreError> AddProjectToFavourite(const User& user,
                                                                std::string_view projectID) = 0;
  virtual std::expected<std::vector<Project>, StoreError> GetAllProjects() = 0;

  // ---- folders ----

  virtual std::expected<ProjectFolder, StoreError> CreateProjectFolder(
      std::string_view title, std::string_view userID, std::string_view parentID,
      const FolderProperties& properties) = 0;
  // Sets title and properties of the folder's row.
  virtual std::expected<void, StoreError> UpdateFolder(const ProjectFolder& folder) = 0;
  // Deletes the user's folder and every project filed in it, as DeleteProject does.
  virtual std::expected<void, StoreError> DeleteProjectFolder(std::string_view userID,
                                                              std::string_view folderID) = 0;
  virtual std::expected<std::vector<ProjectFolder>, StoreError> GetProjectsFolders(
      std::string_view userID) = 0;
  // The user's folder; Kind::NotFound when the user owns no such folder.
  virtual std::expected<ProjectFolder, StoreError> GetFolder(std::string_view userID,
                                                             std::string_view folderID) = 0;
  // The projects filed in the user's folder, with their completion status.
  virtual std::expected<std::vector<Project>, StoreError> GetProjectsInFolders(
      std::string_view userID, std::string_view folderID) = 0;
  // The same for a folder of any owner.
  virtual std::expected<std::vector<Project>, StoreError> GetAllProjectsInFolder(
      std::string_view folderID) = 0;

  // ---- tasks ----

  // Inserts the task into the project as "open", created by the user; the stored task.
  virtual std::expected<Task, StoreError> CreateTask(const User& user, const Task& task,
                                                     std::string_view projectID) = 0;
  // Rewrites every column but the creator, the assignee, the creation time and the trash flag.
  virtual std::expected<void, StoreError> UpdateTask(const Task& task) = 0;
  // Flags the task and its direct children, and records the user's trash row.
  virtual std::expected<void, StoreError> TrashTask(const User& user, std::string_view projectID,
                                                    std::string_view taskID) = 0;
  // Clears the flags and the user's trash rows of the task.
  virtual std::expected<void, StoreError> RestoreTask(const User& user,
                                                      std::string_view projectID,
                                                      std::string_view taskID) = 0;
  // Deletes the task, its direct children and every trash row of the task.
  virtual std::expected<void, StoreError> DeleteTask(std::string_view projectID,
                                                     std::string_view taskID) = 0;
  virtual std::expected<void, StoreError> AssignTask(std::string_view projectID,
                                                     std::string_view taskID,
                                                     std::string_view userID) = 0;
  virtual std::expected<void, StoreError> RemoveMemberFromTask(std::string_view projectID,
                                                               std::string_view taskID) = 0;
  // Inside a transaction, locks the task's row until it ends, so that read-change-writes of one
  // task take turns across processes; an unknown task locks nothing.
  virtual std::expected<void, StoreError> LockTask(std::string_view taskID) = 0;
  // The task with its files (null when none is found); Kind::NotFound for an unknown ID.
  virtual std::expected<Task, StoreError> GetTaskByID(std::string_view taskID) = 0;
  // The project's tasks outside the trash, each with its files ([] when none).
  virtual std::expected<std::vector<Task>, StoreError> GetTasks(std::string_view projectID) = 0;
  // The tasks of the projects, trashed ones included, with their files; none for no IDs.
  virtual std::expected<std::optional<std::vector<Task>>, StoreError> GetTasksFromProjectIDS(
      const std::vector<std::string>& projects) = 0;
  // Tasks the user created or is assigned, outside the trash, with project details.
  virtual std::expected<std::vector<Task>, StoreError> GetMyTasks(const User& user) = 0;
  // The same, the 50 last updated first.
  virtual std::expected<std::vector<Task>, StoreError> GetRecentTasks(const User& user) = 0;
  // Trashed tasks, once per trash row of the user, with project details.
  virtual std::expected<std::vector<Task>, StoreError> GetDeletedTasks(const User& user) = 0;
  // Tasks per status, of every task ("all") or of the creator `id`, trashed ones included.
  virtual std::expected<std::map<std::string, std::int64_t>, StoreError> GetTaskStatusCount(
      std::string_view userID, std::string_view id) = 0;

  // ---- metadata definitions (table metadata) and values (table metadata_item) ----

  // The new definition; its App and ProjectID are stored but left empty in the answer.
  virtual std::expected<ProjectMetadata, StoreError> CreateProjectMetadata(
      std::string_view name, std::string_view metaType, const boost::json::value& values,
      std::string_view app, std::string_view projectID) = 0;
  // The "Projects" definitions of the project and every "Global" one, whatever its app.
  virtual std::expected<std::vector<ProjectMetadata>, StoreError> GetMetaList(
      std::string_view projectID) = 0;
  // An empty definition when there is none.
  virtual std::expected<ProjectMetadata, StoreError> GetProjectMetadataByID(
      std::string_view id) = 0;
  // Sets title, type and the options (JSON text); for "Dropdown" and "Labels" also takes the
  // removed options out of every stored value. Every stored value is decoded before anything
  // is written, so a value that does not decode fails the edit and changes nothing.
  virtual std::expected<void, StoreError> EditProjectMetadata(
      std::string_view id, std::string_view name, std::string_view metaType,
      std::string_view values, const std::vector<Fields>& difference) = 0;
  // The definition and every value attached through it; no match is no error.
  virtual std::expected<void, StoreError> DeleteProjectMetadata(std::string_view id) = 0;
  // Stores the value text as given.
  virtual std::expected<ProjectMetadataEntry, StoreError> AddMetadataToProject(
      std::string_view id, std::string_view metaid, std::string_view value,
      std::string_view projectID) = 0;
  // Every value of the project.
  virtual std::expected<std::vector<ProjectMetadataEntry>, StoreError> GetSelectedMeta(
      std::string_view id) = 0;
  // The definition ID of the value `id` in the project; empty when there is no such value.
  virtual std::expected<std::string, StoreError> GetProjectMetadataEntry(
      std::string_view id, std::string_view projectID) = 0;
  // Stores the JSON encoding of the value; `updated` stays.
  virtual std::expected<void, StoreError> UpdateProjectMetadataEntry(
      std::string_view id, const boost::json::value& value) = 0;
  // The value `id` of the item; no match is no error.
  virtual std::expected<void, StoreError> DeleteProjectMetadataEntry(std::string_view projectID,
                                                                     std::string_view id) = 0;
};

using ProjectsStorePtr = std::shared_ptr<ProjectsStore>;

}  // namespace orvalis
