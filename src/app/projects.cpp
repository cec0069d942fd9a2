// The project rules: personal folders, projects, memberships and favourites. A project's
// members hold "owner" (its creator), "member" or the read-only "viewer"; every rule that names
// a project starts with the membership test.
#include <unordered_map>

#include "app/app.h"
#include "app/errors.h"
#include "store/projects_store.h"
#include "store/user_store.h"

namespace orvalis {
namespace {

const AppError kNotMember{"Not a member of this project", 400};
const AppError kCreateFolderFailed{"Failed to create folder", 400};
const AppError kUpdateFailed{"Failed to update", 400};
const AppError kDeleteFolderFailed{"Failed to delete folder", 400};
const AppError kErrorRetrieving{"Error retrieving projects", 400};
const AppError kRetrieveFailed{"Failed to retrieve projects", 400};
const AppError kCreateFailed{"Failed to create project", 400};
const AppError kNotAllowedDelete{"You are not allowed to delete this project", 403};
const AppError kDeleteFailed{"Failed to delete project", 403};
const AppError kNotAllowedEdit{"You are not allowed to edit this project", 403};
const AppError kError{"Error", 400};
const AppError kUpdateTaskFailed{"Failed to update task", 400};
const AppError kAddMemberFailed{"Failed to add member", 400};
const AppError kAlreadyMember{"Member is already a part of this project", 400};
const AppError kMemberDeactivated{"Member in list is deactivated", 400};
const AppError kAddMembersFailed{"Failed to add members", 400};
const AppError kCantRemoveOwner{"You can't remove project owner", 403};
const AppError kLoadFailed{"Failed to load project", 400};
constexpr std::string_view kSystemAdminRole = "system_admin";

constexpr std::string_view kProjectsApp = "projects";

AppError storeMissing(const AppError& answer,
                      std::source_location where = std::source_location::current()) {
  return FromFailure("projects store missing", answer, where);
}

bool isViewer(const ProjectMember& m) { return m.Role == kRoleViewer; }

std::string fullName(const User& u) { return u.Name + " " + u.LastName; }

}  // namespace

std::expected<ProjectMember, AppError> App::projectMembership(const User& user,
                                                              std::string_view projectID) {
  if (!Store.Projects) return std::unexpected(storeMissing(kNotMember));
  auto member = Store.Projects->IsMemberOfProject(user.ID, projectID);
  if (!member) return std::unexpected(FromStore(member.error(), kNotMember));
  return std::move(*member);
}

std::expected<ProjectFolder, AppError> App::CreateProjectFolder(
    const User& user, std::string_view title, const FolderProperties& properties) {
  if (!Store.Projects) return std::unexpected(storeMissing(kCreateFolderFailed));
  auto made = Store.Projects->CreateProjectFolder(title, user.ID, "0", properties);
  if (!made) return std::unexpected(FromStore(made.error(), kCreateFolderFailed));
  return std::move(*made);
}

std::expected<ProjectFolder, AppError> App::PatchFolder(const User& user,
                                                        const ProjectFolderPatch& f,
                                                        std::string_view folderID) {
  if (!Store.Projects) return std::unexpected(storeMissing(kUpdateFailed));
  auto folder = Store.Projects->GetFolder(user.ID, folderID);
  if (!folder) return std::unexpected(FromStore(folder.error(), kUpdateFailed));
  folder->Patch(f);
  if (auto r = Store.Projects->UpdateFolder(*folder); !r) {
    return std::unexpected(FromStore(r.error(), kUpdateFailed));
  }
  return std::move(*folder);
}

std::optional<AppError> App::DeleteProjectFolder(const User& user, std::string_view folderID) {
  if (!Store.Projects) return storeMissing(kDeleteFolderFailed);
  if (auto r = Store.Projects->DeleteProjectFolder(user.ID, folderID); !r) {
    return FromStore(r.error(), kDeleteFolderFailed);
  }
  return std::nullopt;
}

std::expected<std::vector<ProjectFolder>, AppError> App::GetProjectsFolders(const User& user) {
  if (!Store.Projects) return std::unexpected(storeMissing(kErrorRetrieving));
  auto folders = Store.Projects->GetProjectsFolders(user.ID);
  if (!folders) return std::unexpected(FromStore(folders.error(), kErrorRetrieving));
  return std::move(*folders);
}

std::expected<ProjectFolder, AppError> App::GetProjectsInFolders(const User& user,
                                                                 std::string_view folderID) {
  if (!Store.Projects) return std::unexpected(storeMissing(kRetrieveFailed));
  auto folder = Store.Projects->GetFolder(user.ID, folderID);
  if (!folder) return std::unexpected(FromStore(folder.error(), kRetrieveFailed));
  auto projects = Store.Projects->GetProjectsInFolders(user.ID, folderID);
  if (!projects) return std::unexpected(FromStore(projects.error(), kRetrieveFailed));
  folder->Projects = std::move(*projects);
  return std::move(*folder);
}

std::expected<std::vector<Project>, AppError> App::GetProjectsWithoutFolders(const User& user) {
  if (!Store.Projects) return std::unexpected(storeMissing(kRetrieveFailed));
  auto projects = Store.Projects->GetProjectsWithoutFolders(user);
  if (!projects) return std::unexpected(FromStore(projects.error(), kRetrieveFailed));
  return std::move(*projects);
}

std::expected<Project, AppError> App::CreateProject(const User& user, const Project& p,
                                                    std::string_view folderID) {
  if (!Store.Projects) return std::unexpected(storeMissing(kCreateFailed));
  if (folderID != "0") {
    if (auto folder = Store.Projects->GetFolder(user.ID, folderID); !folder) {
      return std::unexpected(FromStore(folder.error(), kCreateFailed));
    }
  }
  auto made = Store.Projects->CreateProject(user, p, folderID);
  if (!made) return std::unexpected(FromStore(made.error(), kCreateFailed));
  return std::move(*made);
}

std::optional<AppError> App::AddProjectToFavourite(const User& user, std::string_view projectID) {
  if (!Store.Projects) return storeMissing(kCreateFailed);
  if (auto r = Store.Projects->AddProjectToFavourite(user, projectID); !r) {
    return FromStore(r.error(), kCreateFailed);
  }
  return std::nullopt;
}

std::optional<AppError> App::DeleteProject(const User& user, std::string_view projectID) {
  auto member = projectMembership(user, projectID);
  if (!member) return member.error();
  if (isViewer(*member)) return kNotAllowedDelete;
  auto project = Store.Projects->GetProjectByID(user, projectID);
  if (!project) return kNotAllowedDelete;
  if (member->Role == kRoleOwner) {
    // Told while the members still exist.
    CreateProjectNotification(projectID, user,
                              fullName(user) + " deleted project: " + project->Title,
                              kProjectsApp, "project_delete");
    if (auto r = Store.Projects->DeleteProject(projectID); !r) {
      return FromStore(r.error(), kDeleteFailed);
    }
    return std::nullopt;
  }
  if (auto r = Store.Projects->RemoveMemberFromProject(projectID, user.ID); !r) return kError;
  return std::nullopt;
}

std::expected<Project, AppError> App::PatchProject(const User& user, std::string_view projectID,
                                                   const ProjectPatch& patch) {
  auto member = projectMembership(user, projectID);
  if (!member) return std::unexpected(member.error());
  if (isViewer(*member)) return std::unexpected(kNotAllowedEdit);
  auto project = Store.Projects->GetProjectByID(user, projectID);
  if (!project) return std::unexpected(FromStore(project.error(), kError));
  const std::string oldTitle = project->Title;
  project->Patch(patch);
  if (auto r = Store.Projects->UpdateProject(*project); !r) {
    return std::unexpected(FromStore(r.error(), kUpdateTaskFailed));
  }
  if (patch.Title) {
    CreateProjectNotification(
        project->ID, user,
        fullName(user) + " renamed project from " + oldTitle + " to " + project->Title,
        kProjectsApp, "project_rename");
  }
  return std::move(*project);
}

std::expected<std::vector<ProjectMember>, AppError> App::AddMemberToProject(
    const User& user, std::string_view projectID, const std::vector<std::string>& members) {
  auto member = projectMembership(user, projectID);
  if (!member) return std::unexpected(member.error());
  if (isViewer(*member)) return std::unexpected(kNotAllowedEdit);
  if (!Store.User) return std::unexpected(FromFailure("user store missing", kAddMemberFailed));
  auto users = Store.User->FindUsers(members);
  if (!users) return std::unexpected(FromStore(users.error(), kAddMemberFailed));
  auto existing = Store.Projects->GetProjectMembers(projectID);
  if (!existing) return std::unexpected(FromStore(existing.error(), kAddMemberFailed));
  for (const ProjectMember& m : *existing) {
    for (const User& u : *users) {
      if (u.ID == m.UserID) return std::unexpected(kAlreadyMember);
      if (u.DeactivatedAt != 0) return std::unexpected(kMemberDeactivated);
    }
  }
  auto added = Store.Projects->AddMemberToProject(projectID, *users);
  if (!added) return std::unexpected(FromStore(added.error(), kAddMembersFailed));
  auto project = Store.Projects->GetProjectByID(user, projectID);
  if (!project) return std::unexpected(FromStore(project.error(), kAddMembersFailed));
  SendProjectInviteNotification(*project, user, *users);
  return std::move(*added);
}

std::optional<AppError> App::RemoveMemberFromProject(const User& user, std::string_view projectID,
                                                     std::string_view memberID) {
  auto member = projectMembership(user, projectID);
  if (!member) return member.error();
  if (isViewer(*member)) return kNotAllowedEdit;
  auto existing = Store.Projects->GetProjectMembers(projectID);
  if (!existing) return kError;
  for (const ProjectMember& m : *existing) {
    if (m.UserID != memberID) continue;
    if (m.Role == kRoleOwner) return kCantRemoveOwner;
    if (auto r = Store.Projects->RemoveMemberFromProject(projectID, memberID); !r) return kError;
    return std::nullopt;
  }
  return std::nullopt;  // not a member: nothing to do
}

std::expected<std::vector<Project>, AppError> App::GetProjects(const User& user) {
  if (!Store.Projects) return std::unexpected(storeMissing(kRetrieveFailed));
  auto projects = Store.Projects->GetProjects(user);
  if (!projects) return std::unexpected(FromStore(projects.error(), kRetrieveFailed));
  return std::move(*projects);
}

std::expected<std::vector<User>, AppError> App::GetProjectMembers(const User& user,
                                                                  std::string_view projectID) {
  if (user.Role != kSystemAdminRole) {
    if (auto member = projectMembership(user, projectID); !member) {
      return std::unexpected(member.error());
    }
  }
  if (!Store.Projects || !Store.User) {
    return std::unexpected(FromFailure("projects or user store missing", kNotFound));
  }
  auto members = Store.Projects->GetProjectMembers(projectID);
  if (!members) return std::unexpected(FromStore(members.error(), kNotFound));
  std::vector<std::string> ids;
  ids.reserve(members->size());
  for (const ProjectMember& m : *members) ids.push_back(m.UserID);
  // Only the members' accounts are read, not every user of the system.
  auto users = Store.User->FindUsers(ids);
  if (!users) return std::unexpected(FromStore(users.error(), kNotFound));
  std::unordered_map<std::string, const User*> byID;
  for (const User& u : *users) byID.emplace(u.ID, &u);
  std::vector<User> out;
  out.reserve(members->size());
  for (const ProjectMember& m : *members) {
    if (auto it = byID.find(m.UserID); it != byID.end()) out.push_back(*it->second);
  }
  return out;
}

std::expected<Project, AppError> App::GetProjectByID(const User& user,
                                                     std::string_view projectID) {
  auto member = projectMembership(user, projectID);
  if (!member) return std::unexpected(member.error());
  auto project = Store.Projects->GetProjectByID(user, projectID);
  if (!project) return std::unexpected(FromStore(project.error(), kLoadFailed));
  if (auto members = Store.Projects->GetProjectMembers(project->ID); members) {
    project->Members = std::move(*members);
  } else {
    ovlog::Error("%s", members.error().detail);
  }
  return std::move(*project);
}

std::expected<std::vector<Project>, AppError> App::GetFavouriteProjects(const User& user) {
  if (!Store.Projects) return std::unexpected(storeMissing(kRetrieveFailed));
  auto projects = Store.Projects->GetFavouriteProjects(user);
  if (!projects) return std::unexpected(FromStore(projects.error(), kRetrieveFailed));
  return std::move(*projects);
}

std::expected<std::vector<Project>, AppError> App::GetAllProjects() {
  if (!Store.Projects) return std::unexpected(storeMissing(kRetrieveFailed));
  auto projects = Store.Projects->GetAllProjects();
  if (!projects) return std::unexpected(FromStore(projects.error(), kRetrieveFailed));
  return std::move(*projects);
}

}  // namespace orvalis
