// The project half of the projects repository: projects, memberships, folders and favourites.
// Rows are inserted by position, so every INSERT lists its values in the table's column order.
#include "store/sqlstore/projects_store.h"

#include <unordered_map>

#include <boost/json.hpp>

#include "platform/json/json_writer.h"
#include "shared/ovlog/ovlog.h"
#include "store/sqlstore/file_store_detail.h"
#include "utils/clock.h"
#include "utils/fault_points.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {
namespace {

using filedetail::Exec;
using filedetail::ForEachChunk;
using platform::mysql::Params;
using platform::mysql::Placeholders;
using platform::mysql::Row;

// Qualified with the table name because several queries join project_members or the folder tables.
// The order matches scanProject's indexes.
constexpr std::string_view kProjectColumns =
    "projects.id, projects.title, projects.description, projects.properties, "
    "projects.start_date, projects.end_date, projects.created";
// The order matches scanMember's indexes.
constexpr std::string_view kMemberColumns = "id, user_id, project_id, role, date_joined";
// The order matches scanFolder's indexes; position 4 is the JSON properties text.
constexpr std::string_view kFolderColumns = "id, title, owner, parent_id, properties, created";
// The app tag that favourites rows carry for projects.
constexpr std::string_view kProjectApp = "projects";
// The share_type that deleteProjects filters on when removing the shares of projects.
constexpr int kShareTypeProject = 3;
// At 5 values a row, a full member statement binds 5000 values; at 12 values a row, a full share
// statement binds 12000.
constexpr std::size_t kRowsPerInsert = 1000;

// Status and Favourite are left at their defaults; only projectsWithStatus and GetProjectByID fill
// them.
Project scanProject(const Row& r) {
  Project p;
  p.ID = r.Text(0);
  p.Title = r.Text(1);
  p.Description = r.Text(2);
  p.Properties = r.Text(3);
  p.StartDate = r.Int64(4);
  p.EndDate = r.Int64(5);
  p.Created = r.Int64(6);
  return p;
}

ProjectMember scanMember(const Row& r) {
  return ProjectMember{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int64(4)};
}

// A stored colour that does not decode leaves the colour empty.
FolderProperties decodeProperties(std::string_view text) {
  FolderProperties p;
  auto v = platform::json::ParseAll(text);
  if (v && v->is_object()) {
    if (const auto* c = platform::json::FindKey(v->as_object(), "color"); c && c->is_string()) {
      p.Color = std::string(c->as_string());
    }
  }
  return p;
}

// Writes an object holding only "color", so keys other than the colour do not survive a save.
std::string encodeProperties(const FolderProperties& p) {
  return platform::json::Serialize(boost::json::object{{"color", p.Color}});
}

ProjectFolder scanFolder(const Row& r) {
  ProjectFolder f;
  f.ID = r.Text(0);
  f.Title = r.Text(1);
  f.Owner = r.Text(2);
  f.ParentID = r.Text(3);
  f.Properties = decodeProperties(r.Text(4));
  f.Created = r.Int64(5);
  return f;
}

// The status of a project with no live tasks: both counts zero.
std::map<std::string, std::int64_t> emptyStatus() { return {{"completed", 0}, {"count", 0}}; }

// Carries no WHERE clause; callers append their own JOIN and WHERE.
std::string projectSelect() { return "SELECT " + std::string(kProjectColumns) + " FROM projects"; }

// Runs a multi-row INSERT IGNORE of `width` values per row, kRowsPerInsert rows a statement.
std::expected<void, StoreError> insertIgnoreRows(platform::mysql::Pool& db,
                                                 std::string_view table, std::size_t width,
                                                 const Params& values) {
  // values must hold whole rows: with width 5, twelve values make two rows, and the last two
  // values are never bound.
  const std::size_t rows = values.size() / width;
  const std::string one = "(" + Placeholders(width) + ")";
  // For 2500 rows this runs statements of 1000, 1000 and 500 rows. IGNORE skips a row that
  // collides with an existing key instead of failing the statement.
  for (std::size_t start = 0; start < rows; start += kRowsPerInsert) {
    const std::size_t n = std::min(kRowsPerInsert, rows - start);
    std::string sql = "INSERT IGNORE INTO " + std::string(table) + " VALUES ";
    for (std::size_t i = 0; i < n; ++i) sql += (i ? ", " : "") + one;
    // Takes the values of rows start to start + n, e.g. values 5000 to 9999 for the second slice
    // of members.
    Params chunk(values.begin() + static_cast<std::ptrdiff_t>(start * width),
                 values.begin() + static_cast<std::ptrdiff_t>((start + n) * width));
    if (auto r = Exec(db, sql, chunk); !r) return r;
  }
  return {};
}

}  // namespace

projectsRepository::projectsRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

// Scans the projects first, then counts tasks with one grouped query per chunk of distinct IDs.
// The counts are merged into a map seeded with zeros, so a project without tasks still gets count
// 0 and completed 0.
std::expected<std::vector<Project>, StoreError> projectsRepository::projectsWithStatus(
    const std::string& sql, const Params& params) {
  auto rows = Db->Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Project> out;
  out.reserve(rows->size());
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::map<std::string, std::int64_t>> status;
  for (const Row& r : *rows) {
    out.push_back(scanProject(r));
    // emplace fails for an ID already seen, so a project returned twice by a join is counted once.
    if (status.emplace(out.back().ID, emptyStatus()).second) ids.push_back(out.back().ID);
  }
  auto counted = ForEachChunk(ids, [&](std::span<const std::string> chunk)
                                       -> std::expected<void, StoreError> {
    Params p(chunk.begin(), chunk.end());
    // Trashed tasks are left out. COALESCE turns a NULL sum into 0.
    auto counts = Db->Query(
        "SELECT project_id, COUNT(*), COALESCE(SUM(status = 'completed'), 0) FROM project_tasks "
        "WHERE trash = 0 AND project_id IN (" + Placeholders(chunk.size()) +
            ") GROUP BY project_id",
        p);
    if (!counts) return std::unexpected(counts.error());
    for (const Row& c : *counts) {
      auto& s = status[c.Text(0)];
      s["count"] = c.Int64(1);
      s["completed"] = c.Int64(2);
    }
    return {};
  });
  if (!counted) return std::unexpected(counted.error());
  // Every scanned ID was seeded into status, so this lookup never adds an entry.
  for (Project& p : out) p.Status = status[p.ID];
  return out;
}

// Writes the project, the caller's owner membership and, unless folderID is "0", a folder entry.
// These are separate statements, so a later failure leaves the earlier rows in place.
std::expected<Project, StoreError> projectsRepository::CreateProject(const User& user,
                                                                     const Project& project,
                                                                     std::string_view folderID) {
  Project p;
  p.ID = utils::NewID();
  p.Title = project.Title;
  p.Description = project.Description;
  p.Properties = project.Properties;
  p.StartDate = project.StartDate;
  p.EndDate = project.EndDate;
  p.Created = utils::Now();
  if (auto r = Exec(*Db, "INSERT INTO projects VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {p.ID, p.Title, p.Description, p.Properties, p.StartDate, p.EndDate,
                     p.Created});
      !r) {
    return std::unexpected(r.error());
  }
  // Membership values: new ID, user, project, role, date joined, matching kMemberColumns.
  if (auto r = Exec(*Db, "INSERT INTO project_members VALUES (?, ?, ?, ?, ?)",
                    {utils::NewID(), user.ID, p.ID, kRoleOwner, p.Created});
      !r) {
    return std::unexpected(r.error());
  }
  if (folderID != "0") {
    // Folder entry values: new ID, folder, project, user, then Created twice.
    if (auto r = Exec(*Db, "INSERT INTO project_folder_entries VALUES (?, ?, ?, ?, ?, ?)",
                      {utils::NewID(), folderID, p.ID, user.ID, p.Created, p.Created});
        !r) {
      return std::unexpected(r.error());
    }
  }
  p.Status = emptyStatus();  // a new project has no task yet
  return p;
}

// Created is never changed, and an ID that matches no row still succeeds.
std::expected<void, StoreError> projectsRepository::UpdateProject(const Project& project) {
  return Exec(*Db,
              "UPDATE projects SET title = ?, description = ?, properties = ?, start_date = ?, "
              "end_date = ? WHERE id = ?",
              {project.Title, project.Description, project.Properties, project.StartDate,
               project.EndDate, project.ID});
}

// For each chunk, removes the projects, their tasks and their memberships, then their file shares,
// all inside one transaction.
std::expected<void, StoreError> projectsRepository::deleteProjects(
    const std::vector<std::string>& ids) {
  // Projects, tasks, members and shares go together: a retry after a failure finds the owner
  // still a member and the shares still there to delete.
  return Db->InTransaction([&] {
    return ForEachChunk(ids, [&](std::span<const std::string> chunk)
                                 -> std::expected<void, StoreError> {
      const std::string in = "(" + Placeholders(chunk.size()) + ")";
      Params p(chunk.begin(), chunk.end());
      // Each string carries the table and its column, so the statement reads, for example, "DELETE
      // FROM projects WHERE id IN (?, ?)".
      for (const char* table : {"projects WHERE id", "project_tasks WHERE project_id",
                                "project_members WHERE project_id"}) {
        if (auto r = Exec(*Db, std::string("DELETE FROM ") + table + " IN " + in, p); !r) return r;
      }
      // A fault point that fails the transaction after the member deletes but before the share
      // delete.
      if (faults::Hit("project.members-deleted")) {
        return std::unexpected(StoreError::Unavailable("stopped"));
      }
      // The task files' templates (shared with the project) and the members' copies (parent the
      // project): left behind, they would keep giving former members the files.
      Params shares{kShareTypeProject};
      platform::mysql::AppendParams(shares, chunk);
      platform::mysql::AppendParams(shares, chunk);
      return Exec(*Db,
                  "DELETE FROM file_share WHERE share_type = ? AND ((parent = '0' AND "
                  "share_with IN " + in + ") OR parent IN " + in + ")",
                  shares);
    });
  });
}

std::expected<void, StoreError> projectsRepository::DeleteProject(std::string_view projectID) {
  return deleteProjects({std::string(projectID)});
}

// Copies every template share of the project (parent '0', share_with the project) once per user,
// with parent set to the project and share_with set to the user. Each copy keeps the other
// template columns and gets a new ID. For 3 users and 4 templates this writes 3 member rows and 12
// share rows.
std::expected<std::vector<ProjectMember>, StoreError> projectsRepository::AddMemberToProject(
    std::string_view projectID, const std::vector<User>& users) {
  // An empty list is refused before any query.
  if (users.empty()) return std::unexpected(StoreError::Invalid("no users to add"));
  const std::int64_t now = utils::Now();
  auto templates = Db->Query(
      "SELECT id, file_id, parent, initiator, share_type, share_with, expiration, allow_reshare, "
      "allow_edit, allow_edit_meta, time_shared, created FROM file_share WHERE parent = '0' AND "
      "share_with = ?",
      {projectID});
  if (!templates) return std::unexpected(templates.error());

  std::vector<ProjectMember> added;
  added.reserve(users.size());
  Params members;
  Params shares;
  for (const User& u : users) {
    // The returned list holds every user given, each with a fresh ID, whether or not IGNORE later
    // kept its row.
    added.push_back(ProjectMember{utils::NewID(), u.ID, std::string(projectID),
                                  std::string(kRoleMember), now});
    const ProjectMember& m = added.back();
    members.insert(members.end(), {m.ID, m.UserID, m.ProjectID, m.Role, m.DateJoined});
    for (const Row& t : *templates) {
      shares.insert(shares.end(),
                    {utils::NewID(), t.Text(1), projectID, t.Text(3), t.Int64(4), u.ID, t.Text(6),
                     t.Bool(7), t.Bool(8), t.Bool(9), t.Int64(10), t.Int64(11)});
    }
  }
  // Members and shares are written by separate statements, outside a transaction.
  if (auto r = insertIgnoreRows(*Db, "project_members", 5, members); !r) {
    return std::unexpected(r.error());
  }
  // With no templates there is nothing to copy, so no statement runs.
  if (!shares.empty()) {
    if (auto r = insertIgnoreRows(*Db, "file_share", 12, shares); !r) {
      return std::unexpected(r.error());
    }
  }
  return added;
}

// Undoes what AddMemberToProject and task assignment gave the user: the membership row, the share
// copies whose parent is the project, and the user's task assignments.
std::expected<void, StoreError> projectsRepository::RemoveMemberFromProject(
    std::string_view projectID, std::string_view userID) {
  // The membership, the member's copies of the task files and the assignments go together.
  return Db->InTransaction([&]() -> std::expected<void, StoreError> {
    if (auto r = Exec(*Db, "DELETE FROM project_members WHERE project_id = ? AND user_id = ?",
                      {projectID, userID});
        !r) {
      return r;
    }
    if (auto r = Exec(*Db, "DELETE FROM file_share WHERE parent = ? AND share_with = ?",
                      {projectID, userID});
        !r) {
      return r;
    }
    return Exec(
        *Db, "UPDATE project_tasks SET assigned_to = '' WHERE assigned_to = ? AND project_id = ?",
        {userID, projectID});
  });
}

std::expected<ProjectMember, StoreError> projectsRepository::IsMemberOfProject(
    std::string_view userID, std::string_view projectID) {
  // Any error from QueryOne, including how it reports a missing membership, is passed on
  // unchanged.
  auto row = Db->QueryOne("SELECT " + std::string(kMemberColumns) +
                              " FROM project_members WHERE user_id = ? AND project_id = ?",
                          {userID, projectID});
  if (!row) return std::unexpected(row.error());
  return scanMember(*row);
}

std::expected<std::vector<ProjectMember>, StoreError> projectsRepository::GetProjectMembers(
    std::string_view projectID) {
  auto rows = Db->Query(
      "SELECT " + std::string(kMemberColumns) + " FROM project_members WHERE project_id = ?",
      {projectID});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProjectMember> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scanMember(r));
  return out;
}

// An unknown ID returns a default Project with an empty ID rather than an error. A failed
// favourites query is only logged, and the project comes back with Favourite false.
std::expected<Project, StoreError> projectsRepository::GetProjectByID(
    const User& user, std::string_view projectID) {
  auto rows = Db->Query(projectSelect() + " WHERE id = ?", {projectID});
  if (!rows) return std::unexpected(rows.error());
  Project p;
  for (const Row& r : *rows) p = scanProject(r);
  auto fav = Db->Query("SELECT item_id FROM favourites WHERE user_id = ? AND app = ?",
                       {user.ID, kProjectApp});
  if (!fav) {
    ovlog::Error("%s", fav.error().detail);
  } else {
    for (const Row& r : *fav) {
      // The empty-ID check keeps a favourite with an empty item_id from marking a project that was
      // not found.
      if (!p.ID.empty() && r.Text(0) == p.ID) p.Favourite = true;
    }
  }
  return p;
}

// The projects the user is a member of, without task counts or favourite flags.
std::expected<std::vector<Project>, StoreError> projectsRepository::GetProjects(const User& user) {
  auto rows = Db->Query(projectSelect() +
                            " JOIN project_members ON projects.id = project_members.project_id "
                            "WHERE project_members.user_id = ?",
                        {user.ID});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Project> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scanProject(r));
  return out;
}

// The user's projects that this same user has not filed in any folder.
std::expected<std::vector<Project>, StoreError> projectsRepository::GetProjectsWithoutFolders(
    const User& user) {
  auto rows = Db->Query(
      projectSelect() +
          " JOIN project_members ON projects.id = project_members.project_id "
          "WHERE project_members.user_id = ? AND NOT EXISTS (SELECT 1 FROM project_folder_entries "
          "e WHERE e.project_id = projects.id AND e.user_id = ?)",
      {user.ID, user.ID});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Project> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scanProject(r));
  return out;
}

// The user's member projects that the user has marked as favourite, with task counts.
std::expected<std::vector<Project>, StoreError> projectsRepository::GetFavouriteProjects(
    const User& user) {
  return projectsWithStatus(
      projectSelect() +
          " JOIN project_members ON projects.id = project_members.project_id "
          "WHERE project_members.user_id = ? AND EXISTS (SELECT 1 FROM favourites f WHERE "
          "f.user_id = ? AND f.item_id = projects.id)",
      {user.ID, user.ID});
}

// A toggle: removing an existing mark ends it, and only when nothing was removed is a mark
// inserted.
std::expected<void, StoreError> projectsRepository::AddProjectToFavourite(
    const User& user, std::string_view projectID) {
  auto deleted = Db->Exec(
      "DELETE FROM favourites WHERE item_id = ? AND user_id = ? AND app = ?",
      {projectID, user.ID, kProjectApp});
  if (!deleted) return std::unexpected(deleted.error());
  if (deleted->affected > 0) return {};
  // IGNORE: two toggles at once leave one mark (the unique key), not two.
  return Exec(*Db, "INSERT IGNORE INTO favourites VALUES (?, ?, ?, ?)",
              {utils::NewID(), user.ID, kProjectApp, projectID});
}

std::expected<std::vector<Project>, StoreError> projectsRepository::GetAllProjects() {
  auto rows = Db->Query(projectSelect());
  if (!rows) return std::unexpected(rows.error());
  std::vector<Project> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scanProject(r));
  return out;
}

// The parent ID is stored as given, without checking that such a folder exists.
std::expected<ProjectFolder, StoreError> projectsRepository::CreateProjectFolder(
    std::string_view title, std::string_view userID, std::string_view parentID,
    const FolderProperties& properties) {
  ProjectFolder f;
  f.ID = utils::NewID();
  f.Title = title;
  f.Owner = userID;
  f.ParentID = parentID;
  f.Properties = properties;
  f.Created = utils::Now();
  // Values in kFolderColumns order, with the properties as their JSON text.
  if (auto r = Exec(*Db, "INSERT INTO project_folders VALUES (?, ?, ?, ?, ?, ?)",
                    {f.ID, f.Title, f.Owner, f.ParentID, encodeProperties(properties), f.Created});
      !r) {
    return std::unexpected(r.error());
  }
  return f;
}

std::expected<void, StoreError> projectsRepository::UpdateFolder(const ProjectFolder& folder) {
  // Neither owner nor parent is changed, and no owner check is made.
  return Exec(*Db, "UPDATE project_folders SET title = ?, properties = ? WHERE id = ?",
              {folder.Title, encodeProperties(folder.Properties), folder.ID});
}

// Lists the filed projects before the folder row goes, because that listing joins through
// project_folders. Every project filed in the folder is then deleted, not only unfiled. A folder
// the user does not own lists nothing, deletes nothing, and passes an empty list to
// deleteProjects.
std::expected<void, StoreError> projectsRepository::DeleteProjectFolder(
    std::string_view userID, std::string_view folderID) {
  auto filed = GetProjectsInFolders(userID, folderID);
  if (!filed) return std::unexpected(filed.error());
  if (auto r = Exec(*Db, "DELETE FROM project_folders WHERE id = ? AND owner = ?",
                    {folderID, userID});
      !r) {
    return r;
  }
  std::vector<std::string> ids;
  ids.reserve(filed->size());
  for (const Project& p : *filed) ids.push_back(p.ID);
  return deleteProjects(ids);
}

std::expected<std::vector<ProjectFolder>, StoreError> projectsRepository::GetProjectsFolders(
    std::string_view userID) {
  // Lists every folder the user owns, whatever its parent.
  auto rows = Db->Query(
      "SELECT " + std::string(kFolderColumns) + " FROM project_folders WHERE owner = ?", {userID});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProjectFolder> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scanFolder(r));
  return out;
}

std::expected<ProjectFolder, StoreError> projectsRepository::GetFolder(std::string_view userID,
                                                                       std::string_view folderID) {
  // Matches only a folder the user owns; another user's folder ID is treated like an unknown one.
  auto row = Db->QueryOne("SELECT " + std::string(kFolderColumns) +
                              " FROM project_folders WHERE owner = ? AND id = ?",
                          {userID, folderID});
  if (!row) return std::unexpected(row.error());
  return scanFolder(*row);
}

std::expected<std::vector<Project>, StoreError> projectsRepository::GetProjectsInFolders(
    std::string_view userID, std::string_view folderID) {
  // Only the folder's owner sees its projects; other users get an empty list.
  return projectsWithStatus(
      projectSelect() +
          " JOIN project_folder_entries ON projects.id = project_folder_entries.project_id "
          "JOIN project_folders ON project_folder_entries.folder_id = project_folders.id "
          "WHERE project_folders.id = ? AND project_folders.owner = ?",
      {folderID, userID});
}

std::expected<std::vector<Project>, StoreError> projectsRepository::GetAllProjectsInFolder(
    std::string_view folderID) {
  // Unlike GetProjectsInFolders, no owner filter applies.
  return projectsWithStatus(
      projectSelect() +
          " JOIN project_folder_entries ON projects.id = project_folder_entries.project_id "
          "JOIN project_folders ON project_folder_entries.folder_id = project_folders.id "
          "WHERE project_folders.id = ?",
      {folderID});
}

}  // namespace orvalis::sqlstore
