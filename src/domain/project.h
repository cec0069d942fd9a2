// Project records: projects, memberships, personal project folders, tasks, and the patches that
// change them. Dates of projects are numbers and dates of tasks text, both stored as sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/file.h"

namespace orvalis {

// One membership of a user in a project; Role is "owner", "member" or (read-only) "viewer".
struct ProjectMember {
  std::string ID;             // "id"
  std::string UserID;         // "user_id"
  std::string ProjectID;      // "project_id"
  std::string Role;           // "role"
  std::int64_t DateJoined = 0;  // "date_joined": Unix seconds
};

inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleMember = "member";
inline constexpr std::string_view kRoleViewer = "viewer";

struct ProjectPatch;
struct ProjectFolderPatch;
struct TaskPatch;

struct Project {
  std::string ID;           // "id"
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string Properties;   // "properties": opaque text, stored and returned as given
  std::int64_t StartDate = 0;  // "start_date"
  std::int64_t EndDate = 0;    // "end_date"
  std::string FolderID;        // never serialised
  bool Favourite = false;      // "favourite"
  std::optional<std::vector<ProjectMember>> Members;         // "members": null unless loaded
  std::optional<std::map<std::string, std::int64_t>> Status;  // "status": {"completed","count"}
  std::int64_t Created = 0;                                   // "created"

  void Patch(const ProjectPatch& p);
};

struct FolderProperties {
  std::string Color;  // "color"
};

struct ProjectFolder {
  std::string ID;        // "id"
  std::string Title;     // "title"
  std::string Owner;     // "owner"
  std::string ParentID;  // "parent_id": always "0"
  FolderProperties Properties;                 // "properties"
  std::optional<std::vector<Project>> Projects;  // "projects": null unless loaded
  std::int64_t Created = 0;                      // "created"

  void Patch(const ProjectFolderPatch& p);
};

struct Task {
  std::string ID;         // "id"
  std::string Type;       // "type"
  std::string ParentID;   // "parent_id"
  std::string ProjectID;  // "project_id"
  Project ProjectDetails;  // "project_details": always written
  std::string Title;       // "title"
  std::string Description;  // "description"
  std::optional<std::vector<std::string>> FileIDS;  // "file_ids": left out when empty
  std::string Depends;     // "depends_on"
  std::string StartDate;   // "start_date"
  std::string EndDate;     // "end_date"
  std::string CreatedBy;   // "created_by"
  std::string AssignedTo;  // "assigned_to"
  std::string Status;      // "status"
  std::int64_t Updated = 0;  // "updated"
  std::int64_t Created = 0;  // "created"
  std::optional<std::vector<File>> Files;  // "files": null when not loaded
  bool Trash = false;                      // "trash"

  void Patch(const TaskPatch& p);
};

// Each set field is copied; keys in bodies are the field names, matched without case.
struct ProjectPatch {
  std::optional<std::string> Title, Description, Properties;
  std::optional<std::int64_t> StartDate, EndDate;
};

struct ProjectFolderPatch {
  std::optional<std::string> Title;
  std::optional<FolderProperties> Properties;
};

struct TaskPatch {
  std::optional<std::string> Type, ParentID, ProjectID, Title, Description, Depends, StartDate,
      EndDate, Status;
};

inline constexpr std::string_view kTaskCompleted = "completed";

boost::json::value ToJson(const ProjectMember& m);
boost::json::value ToJson(const Project& p);
boost::json::value ToJson(const std::vector<Project>& list);
boost::json::value ToJson(const ProjectFolder& f);
boost::json::value ToJson(const Task& t);
boost::json::value ToJson(const std::vector<Task>& list);

}  // namespace orvalis
