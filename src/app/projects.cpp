// The project rules: personal folders, projects, memberships and favourites. A project's
// members hold "owner" (its creator), "member" or the read-only "viewer"; every rule that names
// a project starts with the membership test.
#include <unordered_map>

#include "app/app.h"
#include "app/errors.h"
#include "app/peers.h"
#include "app/projects.h"
#include "store/projects_store.h"
#include "store/user_store.h"

namespace orvalis {
namespace {

// Most failures answer 400; only refusals to delete or edit, and a failed project delete, answer
// 403.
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
// Compared with User::Role only in GetProjectMembers, where it lets the caller skip the membership
// test.
constexpr std::string_view kSystemAdminRole = "system_admin";

constexpr std::string_view kProjectsApp = "projects";

// The default source_location is evaluated at the call site, so the failure records the caller's
// line, not this helper's.
AppError storeMissing(const AppError& answer,
                      std::source_location where = std::source_location::current()) {
  return FromFailure("projects store missing", answer, where);
}

bool isViewer(const ProjectMember& m) { return m.Role == kRoleViewer; }

std::string fullName(const User& u) { return u.Name + " " + u.LastName; }

}  // namespace

// Every project rule that begins here may then use app.Store.Projects without checking it again,
// because a missing store already returns kNotMember; a failed lookup returns kNotMember together
// with the store's detail.
std::expected<ProjectMember, AppError> projectMembership(App& app, const User& user,
                                                         std::string_view projectID) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kNotMember));
  auto member = app.Store.Projects->IsMemberOfProject(user.ID, projectID);
  if (!member) return std::unexpected(FromStore(member.error(), kNotMember));
  return std::move(*member);
}

std::expected<ProjectFolder, AppError> CreateProjectFolder(App& app, const User& user,
                                                           std::string_view title,
                                                           const FolderProperties& properties) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kCreateFolderFailed));
  auto made = app.Store.Projects->CreateProjectFolder(title, user.ID, "0", properties);
  if (!made) return std::unexpected(FromStore(made.error(), kCreateFolderFailed));
  return std::move(*made);
}

std::expected<ProjectFolder, AppError> PatchFolder(App& app, const User& user,
                                                   const ProjectFolderPatch& f,
                                                   std::string_view folderID) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kUpdateFailed));
  // The folder is looked up under the user's ID, and any lookup failure answers kUpdateFailed.
  auto folder = app.Store.Projects->GetFolder(user.ID, folderID);
  if (!folder) return std::unexpected(FromStore(folder.error(), kUpdateFailed));
  // Only the loaded copy is patched; the stored folder changes only if UpdateFolder succeeds, and
  // the caller gets that patched copy.
  folder->Patch(f);
  if (auto r = app.Store.Projects->UpdateFolder(*folder); !r) {
    return std::unexpected(FromStore(r.error(), kUpdateFailed));
  }
  return std::move(*folder);
}

std::optional<AppError> DeleteProjectFolder(App& app, const User& user, std::string_view folderID) {
  if (!app.Store.Projects) return storeMissing(kDeleteFolderFailed);
  if (auto r = app.Store.Projects->DeleteProjectFolder(user.ID, folderID); !r) {
    return FromStore(r.error(), kDeleteFolderFailed);
  }
  return std::nullopt;
}

std::expected<std::vector<ProjectFolder>, AppError> GetProjectsFolders(App& app, const User& user) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kErrorRetrieving));
  auto folders = app.Store.Projects->GetProjectsFolders(user.ID);
  if (!folders) return std::unexpected(FromStore(folders.error(), kErrorRetrieving));
  return std::move(*folders);
}

std::expected<ProjectFolder, AppError> GetProjectsInFolders(App& app, const User& user,
                                                            std::string_view folderID) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kRetrieveFailed));
  // The folder is loaded first so an unknown folder fails before any listing; the projects found
  // are attached to it.
  auto folder = app.Store.Projects->GetFolder(user.ID, folderID);
  if (!folder) return std::unexpected(FromStore(folder.error(), kRetrieveFailed));
  auto projects = app.Store.Projects->GetProjectsInFolders(user.ID, folderID);
  if (!projects) return std::unexpected(FromStore(projects.error(), kRetrieveFailed));
  folder->Projects = std::move(*projects);
  return std::move(*folder);
}

std::expected<std::vector<Project>, AppError> GetProjectsWithoutFolders(App& app,
                                                                        const User& user) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kRetrieveFailed));
  auto projects = app.Store.Projects->GetProjectsWithoutFolders(user);
  if (!projects) return std::unexpected(FromStore(projects.error(), kRetrieveFailed));
  return std::move(*projects);
}

std::expected<Project, AppError> CreateProject(App& app, const User& user, const Project& p,
                                               std::string_view folderID) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kCreateFailed));
  // "0" means no folder, so no folder lookup is made for it.
  if (folderID != "0") {
    if (auto folder = app.Store.Projects->GetFolder(user.ID, folderID); !folder) {
      return std::unexpected(FromStore(folder.error(), kCreateFailed));
    }
  }
  auto made = app.Store.Projects->CreateProject(user, p, folderID);
  if (!made) return std::unexpected(FromStore(made.error(), kCreateFailed));
  return std::move(*made);
}

std::optional<AppError> AddProjectToFavourite(App& app, const User& user,
                                              std::string_view projectID) {
  // Favouriting reuses the "Failed to create project" answer.
  if (!app.Store.Projects) return storeMissing(kCreateFailed);
  if (auto r = app.Store.Projects->AddProjectToFavourite(user, projectID); !r) {
    return FromStore(r.error(), kCreateFailed);
  }
  return std::nullopt;
}

std::optional<AppError> DeleteProject(App& app, const User& user, std::string_view projectID) {
  auto member = projectMembership(app, user, projectID);
  if (!member) return member.error();
  // Viewers may neither delete nor leave; an owner deletes the project, any other member only
  // leaves it.
  if (isViewer(*member)) return kNotAllowedDelete;
  auto project = app.Store.Projects->GetProjectByID(user, projectID);
  // A failed load answers kNotAllowedDelete without the store's detail.
  if (!project) return kNotAllowedDelete;
  if (member->Role == kRoleOwner) {
    // Told while the members still exist.
    CreateProjectNotification(app, projectID, user,
                              fullName(user) + " deleted project: " + project->Title, kProjectsApp,
                              "project_delete");
    // If the delete fails, the members have already been told, and the answer is 403
    // kDeleteFailed.
    if (auto r = app.Store.Projects->DeleteProject(projectID); !r) {
      return FromStore(r.error(), kDeleteFailed);
    }
    CloseProjectPages(app, std::string(projectID));
    return std::nullopt;
  }
  // A non-owner "deleting" removes only their own membership, e.g. a member calling this leaves
  // the project and their open pages close; a failure answers kError.
  if (auto r = app.Store.Projects->RemoveMemberFromProject(projectID, user.ID); !r) return kError;
  CloseMemberPages(app, std::string(projectID), user.ID);
  return std::nullopt;
}

std::expected<Project, AppError> PatchProject(App& app, const User& user,
                                              std::string_view projectID,
                                              const ProjectPatch& patch) {
  auto member = projectMembership(app, user, projectID);
  if (!member) return std::unexpected(member.error());
  if (isViewer(*member)) return std::unexpected(kNotAllowedEdit);
  auto project = app.Store.Projects->GetProjectByID(user, projectID);
  if (!project) return std::unexpected(FromStore(project.error(), kError));
  // Copied before Patch replaces the title, for the rename text.
  const std::string oldTitle = project->Title;
  project->Patch(patch);
  if (auto r = app.Store.Projects->UpdateProject(*project); !r) {
    // A failed update answers "Failed to update task".
    return std::unexpected(FromStore(r.error(), kUpdateTaskFailed));
  }
  // Any patch that carries a Title sends the rename notice, even one equal to the old title.
  if (patch.Title) {
    CreateProjectNotification(
        app, project->ID, user,
        fullName(user) + " renamed project from " + oldTitle + " to " + project->Title,
        kProjectsApp, "project_rename");
  }
  return std::move(*project);
}

std::expected<std::vector<ProjectMember>, AppError> AddMemberToProject(
    App& app, const User& user, std::string_view projectID,
    const std::vector<std::string>& members) {
  auto member = projectMembership(app, user, projectID);
  if (!member) return std::unexpected(member.error());
  if (isViewer(*member)) return std::unexpected(kNotAllowedEdit);
  // Only the user store needs checking here; projectMembership has already proved the projects
  // store present.
  if (!app.Store.User) return std::unexpected(FromFailure("user store missing", kAddMemberFailed));
  auto users = app.Store.User->FindUsers(members);
  if (!users) return std::unexpected(FromStore(users.error(), kAddMemberFailed));
  auto existing = app.Store.Projects->GetProjectMembers(projectID);
  if (!existing) return std::unexpected(FromStore(existing.error(), kAddMemberFailed));
  // Each pair of an existing member and a found user is tested in turn and the first hit decides,
  // e.g. existing [A] and found [B deactivated, A] give kMemberDeactivated from the pair (A, B). A
  // deactivated user is only caught when the project has at least one member.
  for (const ProjectMember& m : *existing) {
    for (const User& u : *users) {
      if (u.ID == m.UserID) return std::unexpected(kAlreadyMember);
      if (u.DeactivatedAt != 0) return std::unexpected(kMemberDeactivated);
    }
  }
  auto added = app.Store.Projects->AddMemberToProject(projectID, *users);
  if (!added) return std::unexpected(FromStore(added.error(), kAddMembersFailed));
  // The project is loaded after the members are stored, only for its title in the invite; a
  // failure here answers kAddMembersFailed with the members already added.
  auto project = app.Store.Projects->GetProjectByID(user, projectID);
  if (!project) return std::unexpected(FromStore(project.error(), kAddMembersFailed));
  // Invites go to the found users, the caller excepted; the new memberships are returned.
  SendProjectInviteNotification(app, *project, user, *users);
  return std::move(*added);
}

std::optional<AppError> RemoveMemberFromProject(App& app, const User& user,
                                                std::string_view projectID,
                                                std::string_view memberID) {
  auto member = projectMembership(app, user, projectID);
  if (!member) return member.error();
  // Any non-viewer may remove any member but the owner, including themselves.
  if (isViewer(*member)) return kNotAllowedEdit;
  auto existing = app.Store.Projects->GetProjectMembers(projectID);
  if (!existing) return kError;
  for (const ProjectMember& m : *existing) {
    if (m.UserID != memberID) continue;
    if (m.Role == kRoleOwner) return kCantRemoveOwner;
    if (auto r = app.Store.Projects->RemoveMemberFromProject(projectID, memberID); !r)
      return kError;
    // A removed member's open pages stop hearing the room now, not at their next reconnect.
    CloseMemberPages(app, std::string(projectID), std::string(memberID));
    return std::nullopt;
  }
  // An unknown memberID succeeds without any change.
  return std::nullopt;  // not a member: nothing to do
}

std::expected<std::vector<Project>, AppError> GetProjects(App& app, const User& user) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kRetrieveFailed));
  auto projects = app.Store.Projects->GetProjects(user);
  if (!projects) return std::unexpected(FromStore(projects.error(), kRetrieveFailed));
  return std::move(*projects);
}

std::expected<std::vector<User>, AppError> GetProjectMembers(App& app, const User& user,
                                                             std::string_view projectID) {
  // System administrators skip the membership test; everyone else must be a member.
  if (user.Role != kSystemAdminRole) {
    if (auto member = projectMembership(app, user, projectID); !member) {
      return std::unexpected(member.error());
    }
  }
  // Checked here because administrators did not pass through projectMembership.
  if (!app.Store.Projects || !app.Store.User) {
    return std::unexpected(FromFailure("projects or user store missing", kNotFound));
  }
  auto members = app.Store.Projects->GetProjectMembers(projectID);
  if (!members) return std::unexpected(FromStore(members.error(), kNotFound));
  std::vector<std::string> ids;
  ids.reserve(members->size());
  for (const ProjectMember& m : *members) ids.push_back(m.UserID);
  // Only the members' accounts are read, not every user of the system.
  auto users = app.Store.User->FindUsers(ids);
  if (!users) return std::unexpected(FromStore(users.error(), kNotFound));
  // Pointers into *users stay valid because that vector is not changed after this point.
  std::unordered_map<std::string, const User*> byID;
  for (const User& u : *users) byID.emplace(u.ID, &u);
  std::vector<User> out;
  out.reserve(members->size());
  // The output follows the membership order and drops members whose accounts were not returned,
  // e.g. members [C, A, B] with accounts for A and B only give [A, B].
  for (const ProjectMember& m : *members) {
    if (auto it = byID.find(m.UserID); it != byID.end()) out.push_back(*it->second);
  }
  return out;
}

std::expected<Project, AppError> GetProjectByID(App& app, const User& user,
                                                std::string_view projectID) {
  auto member = projectMembership(app, user, projectID);
  if (!member) return std::unexpected(member.error());
  auto project = app.Store.Projects->GetProjectByID(user, projectID);
  if (!project) return std::unexpected(FromStore(project.error(), kLoadFailed));
  // If the members cannot be loaded, this is logged and the project is still returned, without its
  // members.
  if (auto members = app.Store.Projects->GetProjectMembers(project->ID); members) {
    project->Members = std::move(*members);
  } else {
    ovlog::Error("%s", members.error().detail);
  }
  return std::move(*project);
}

std::expected<std::vector<Project>, AppError> GetFavouriteProjects(App& app, const User& user) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kRetrieveFailed));
  auto projects = app.Store.Projects->GetFavouriteProjects(user);
  if (!projects) return std::unexpected(FromStore(projects.error(), kRetrieveFailed));
  return std::move(*projects);
}

// No user is taken and no membership is tested: every project the store holds is returned.
std::expected<std::vector<Project>, AppError> GetAllProjects(App& app) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kRetrieveFailed));
  auto projects = app.Store.Projects->GetAllProjects();
  if (!projects) return std::unexpected(FromStore(projects.error(), kRetrieveFailed));
  return std::move(*projects);
}

}  // namespace orvalis
