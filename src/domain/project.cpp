/*
 * Applies partial updates to projects, folders and tasks, and turns these records into JSON
 * objects. Each Patch copies only the fields its patch sets. Task::Patch also rebuilds FileIDS
 * from the Files loaded on the task. The ToJson overloads nest: a project writes its members
 * through the member overload, a folder writes its projects through the list overload, and a task
 * writes its project details and its files. A collection that was not loaded comes out as null
 * rather than as an empty array.
 */
#include "domain/project.h"

#include <boost/json.hpp>

namespace orvalis {

void Project::Patch(const ProjectPatch& p) {
  if (p.Title) Title = *p.Title;
  if (p.Description) Description = *p.Description;
  if (p.Properties) Properties = *p.Properties;
  if (p.StartDate) StartDate = *p.StartDate;
  if (p.EndDate) EndDate = *p.EndDate;
}

void ProjectFolder::Patch(const ProjectFolderPatch& p) {
  if (p.Title) Title = *p.Title;
  // Only Color is taken from the patch's properties. A set Properties replaces the colour even
  // when the new colour is empty text.
  if (p.Properties) Properties.Color = p.Properties->Color;
}

void Task::Patch(const TaskPatch& p) {
  // Each pair points from a patch field to the task field it sets, so the loop writes straight
  // into this task. Fields the patch leaves unset keep their values.
  for (auto [from, to] : {std::pair{&p.Type, &Type}, {&p.ParentID, &ParentID},
                          {&p.ProjectID, &ProjectID}, {&p.Title, &Title},
                          {&p.Description, &Description}, {&p.Depends, &Depends},
                          {&p.StartDate, &StartDate}, {&p.EndDate, &EndDate},
                          {&p.Status, &Status}}) {
    if (*from) *to = **from;
  }
  // The stored list follows the files the task was loaded with, so vanished files drop out.
  std::vector<std::string> ids;
  // When Files was not loaded, FileIDS becomes an engaged empty list rather than staying unset,
  // and ToJson then leaves file_ids out.
  if (Files) {
    ids.reserve(Files->size());
    for (const File& f : *Files) ids.push_back(f.ID);
  }
  FileIDS = std::move(ids);
}

boost::json::value ToJson(const ProjectMember& m) {
  return boost::json::object{{"id", m.ID},
                             {"user_id", m.UserID},
                             {"project_id", m.ProjectID},
                             {"role", m.Role},
                             {"date_joined", m.DateJoined}};
}

boost::json::value ToJson(const Project& p) {
  // Members is null when not loaded and an empty array when loaded with none.
  boost::json::value members = nullptr;
  if (p.Members) {
    boost::json::array list;
    list.reserve(p.Members->size());
    for (const ProjectMember& m : *p.Members) list.push_back(ToJson(m));
    members = std::move(list);
  }
  boost::json::value status = nullptr;
  if (p.Status) {
    boost::json::object counts;
    // Each count is copied under its own key, for example {"completed": 3, "count": 5}.
    for (const auto& [k, v] : *p.Status) counts[k] = v;
    status = std::move(counts);
  }
  // Properties goes out as a JSON string and is not parsed. FolderID is not written.
  return boost::json::object{{"id", p.ID},
                             {"title", p.Title},
                             {"description", p.Description},
                             {"properties", p.Properties},
                             {"start_date", p.StartDate},
                             {"end_date", p.EndDate},
                             {"favourite", p.Favourite},
                             {"members", std::move(members)},
                             {"status", std::move(status)},
                             {"created", p.Created}};
}

boost::json::value ToJson(const std::vector<Project>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const Project& p : list) out.push_back(ToJson(p));
  return out;
}

boost::json::value ToJson(const ProjectFolder& f) {
  boost::json::value projects = nullptr;
  if (f.Projects) projects = ToJson(*f.Projects);
  return boost::json::object{{"id", f.ID},
                             {"title", f.Title},
                             {"owner", f.Owner},
                             {"parent_id", f.ParentID},
                             {"properties", boost::json::object{{"color", f.Properties.Color}}},
                             {"projects", std::move(projects)},
                             {"created", f.Created}};
}

boost::json::value ToJson(const Task& t) {
  boost::json::object o;
  o["id"] = t.ID;
  o["type"] = t.Type;
  o["parent_id"] = t.ParentID;
  o["project_id"] = t.ProjectID;
  // A task with default project details still gets this key, holding an empty project whose
  // members and status are null.
  o["project_details"] = ToJson(t.ProjectDetails);
  o["title"] = t.Title;
  o["description"] = t.Description;
  // The file_ids key is absent both when FileIDS is unset and when it is empty.
  if (t.FileIDS && !t.FileIDS->empty()) {
    boost::json::array ids;
    for (const auto& id : *t.FileIDS) ids.emplace_back(id);
    o["file_ids"] = std::move(ids);
  }
  o["depends_on"] = t.Depends;
  o["start_date"] = t.StartDate;
  o["end_date"] = t.EndDate;
  o["created_by"] = t.CreatedBy;
  o["assigned_to"] = t.AssignedTo;
  o["status"] = t.Status;
  o["updated"] = t.Updated;
  o["created"] = t.Created;
  // Files is null when the task's files were not loaded.
  o["files"] = t.Files ? ToJson(*t.Files) : boost::json::value(nullptr);
  o["trash"] = t.Trash;
  return o;
}

boost::json::value ToJson(const std::vector<Task>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const Task& t : list) out.push_back(ToJson(t));
  return out;
}

}  // namespace orvalis
