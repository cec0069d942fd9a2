// Projects, memberships, project folders, project favourites and tasks in MySQL. The project
// half lives in projects_store.cpp, the task half in tasks_store.cpp, the metadata in
// project_metadata_store.cpp.
#pragma once

#include "platform/mysql/pool.h"
#include "store/projects_store.h"

namespace orvalis::sqlstore {

// Implemented across three source files, all of which use the single pool in Db. Project reads
// that need task counts go through projectsWithStatus. Every project deletion, whether single or
// through a folder, goes through deleteProjects.
class projectsRepository final : public ProjectsStore {
 public:
  explicit projectsRepository(platform::mysql::PoolPtr db);

  // A folderID of "0" files the new project in no folder.
  std::expected<Project, StoreError> CreateProject(const User& user, const Project& project,
                                                   std::string_view folderID) override;
  std::expected<void, StoreError> UpdateProject(const Project& project) override;
  // Removes the project, its tasks, its memberships and its project shares in one transaction.
  std::expected<void, StoreError> DeleteProject(std::string_view projectID) override;
  // Fails with Invalid on an empty user list. Each new member also gets copies of the project's
  // template shares.
  std::expected<std::vector<ProjectMember>, StoreError> AddMemberToProject(
      std::string_view projectID, const std::vector<User>& users) override;
  std::expected<void, StoreError> RemoveMemberFromProject(std::string_view projectID,
                                                          std::string_view userID) override;
  // A member's row is returned as is; the Role field tells an owner from a member.
  std::expected<ProjectMember, StoreError> IsMemberOfProject(std::string_view userID,
                                                             std::string_view projectID) override;
  std::expected<std::vector<ProjectMember>, StoreError> GetProjectMembers(
      std::string_view projectID) override;
  // Returns an empty-ID Project for an unknown ID; Favourite is set from the user's own marks.
  std::expected<Project, StoreError> GetProjectByID(const User& user,
                                                    std::string_view projectID) override;
  std::expected<std::vector<Project>, StoreError> GetProjects(const User& user) override;
  std::expected<std::vector<Project>, StoreError> GetProjectsWithoutFolders(
      const User& user) override;
  std::expected<std::vector<Project>, StoreError> GetFavouriteProjects(const User& user) override;
  // Toggles the mark: a second call removes what the first one set.
  std::expected<void, StoreError> AddProjectToFavourite(const User& user,
                                                        std::string_view projectID) override;
  std::expected<std::vector<Project>, StoreError> GetAllProjects() override;

  std::expected<ProjectFolder, StoreError> CreateProjectFolder(
      std::string_view title, std::string_view userID, std::string_view parentID,
      const FolderProperties& properties) override;
  std::expected<void, StoreError> UpdateFolder(const ProjectFolder& folder) override;
  // Deletes the projects filed in the folder along with the folder.
  std::expected<void, StoreError> DeleteProjectFolder(std::string_view userID,
                                                      std::string_view folderID) override;
  std::expected<std::vector<ProjectFolder>, StoreError> GetProjectsFolders(
      std::string_view userID) override;
  std::expected<ProjectFolder, StoreError> GetFolder(std::string_view userID,
                                                     std::string_view folderID) override;
  std::expected<std::vector<Project>, StoreError> GetProjectsInFolders(
      std::string_view userID, std::string_view folderID) override;
  std::expected<std::vector<Project>, StoreError> GetAllProjectsInFolder(
      std::string_view folderID) override;

  std::expected<Task, StoreError> CreateTask(const User& user, const Task& task,
                                             std::string_view projectID) override;
  std::expected<void, StoreError> UpdateTask(const Task& task) override;
  std::expected<void, StoreError> TrashTask(const User& user, std::string_view projectID,
                                            std::string_view taskID) override;
  std::expected<void, StoreError> RestoreTask(const User& user, std::string_view projectID,
                                              std::string_view taskID) override;
  std::expected<void, StoreError> DeleteTask(std::string_view projectID,
                                             std::string_view taskID) override;
  std::expected<void, StoreError> AssignTask(std::string_view projectID, std::string_view taskID,
                                             std::string_view userID) override;
  std::expected<void, StoreError> RemoveMemberFromTask(std::string_view projectID,
                                                       std::string_view taskID) override;
  std::expected<void, StoreError> LockTask(std::string_view taskID) override;
  std::expected<Task, StoreError> GetTaskByID(std::string_view taskID) override;
  std::expected<std::vector<Task>, StoreError> GetTasks(std::string_view projectID) override;
  std::expected<std::optional<std::vector<Task>>, StoreError> GetTasksFromProjectIDS(
      const std::vector<std::string>& projects) override;
  std::expected<std::vector<Task>, StoreError> GetMyTasks(const User& user) override;
  std::expected<std::vector<Task>, StoreError> GetRecentTasks(const User& user) override;
  std::expected<std::vector<Task>, StoreError> GetDeletedTasks(const User& user) override;
  std::expected<std::map<std::string, std::int64_t>, StoreError> GetTaskStatusCount(
      std::string_view userID, std::string_view id) override;

  std::expected<ProjectMetadata, StoreError> CreateProjectMetadata(
      std::string_view name, std::string_view metaType, const boost::json::value& values,
      std::string_view app, std::string_view projectID) override;
  std::expected<std::vector<ProjectMetadata>, StoreError> GetMetaList(
      std::string_view projectID) override;
  // An unknown ID gives a default value with an empty ID, not an error.
  std::expected<ProjectMetadata, StoreError> GetProjectMetadataByID(std::string_view id) override;
  // When the type has options, values naming a removed option are pruned. A value that does not
  // decode stops the edit before anything is written.
  std::expected<void, StoreError> EditProjectMetadata(
      std::string_view id, std::string_view name, std::string_view metaType,
      std::string_view values, const std::vector<Fields>& difference) override;
  std::expected<void, StoreError> DeleteProjectMetadata(std::string_view id) override;
  std::expected<ProjectMetadataEntry, StoreError> AddMetadataToProject(
      std::string_view id, std::string_view metaid, std::string_view value,
      std::string_view projectID) override;
  std::expected<std::vector<ProjectMetadataEntry>, StoreError> GetSelectedMeta(
      std::string_view id) override;
  // Returns an empty string when the value is not found in that project.
  std::expected<std::string, StoreError> GetProjectMetadataEntry(
      std::string_view id, std::string_view projectID) override;
  std::expected<void, StoreError> UpdateProjectMetadataEntry(
      std::string_view id, const boost::json::value& value) override;
  // Matches the projectID argument against the value's item_id column.
  std::expected<void, StoreError> DeleteProjectMetadataEntry(std::string_view projectID,
                                                             std::string_view id) override;

  // Shared by every method in all three source files; the constructor moves the given pool handle
  // into it.
  platform::mysql::PoolPtr Db;

 private:
  // Deletes the listed projects with their tasks, memberships and type-3 share rows.
  std::expected<void, StoreError> deleteProjects(const std::vector<std::string>& ids);
  // The projects of a query, each with its completion status (one grouped count for all).
  std::expected<std::vector<Project>, StoreError> projectsWithStatus(
      const std::string& sql, const platform::mysql::Params& params);
  // Writes the new texts (value ID, text) of values of the definition.
  std::expected<void, StoreError> rewriteValues(
      std::string_view metadataID, const std::vector<std::pair<std::string, std::string>>& texts);
};

}  // namespace orvalis::sqlstore
