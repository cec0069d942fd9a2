// The task half of the projects repository. A task keeps its files as a JSON list of file IDs;
// lists read the files (or the project details) of all their tasks with one query, not one per
// task.
#include <unordered_map>
#include <unordered_set>

#include <boost/json.hpp>

#include "platform/json/json_writer.h"
#include "store/sqlstore/file_store_detail.h"
#include "store/sqlstore/projects_store.h"
#include "shared/ovlog/ovlog.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {
namespace {

using filedetail::Exec;
using filedetail::ForEachChunk;
using platform::mysql::Params;
using platform::mysql::Placeholders;
using platform::mysql::Row;

// Sixteen columns, qualified with the table name so the list stays unambiguous when
// GetDeletedTasks joins project_trash. scanTask reads them by position, so this order and the
// indexes there must change together.
constexpr std::string_view kTaskColumns =
    "project_tasks.id, project_tasks.type, project_tasks.parent_id, project_tasks.project_id, "
    "project_tasks.title, project_tasks.description, project_tasks.file_ids, "
    "project_tasks.depends, project_tasks.start_date, project_tasks.end_date, "
    "project_tasks.created_by, project_tasks.assigned_to, project_tasks.status, "
    "project_tasks.updated, project_tasks.created, project_tasks.trash";
// Row cap that GetRecentTasks binds as its LIMIT parameter.
constexpr std::size_t kRecentTasks = 50;

// Bare select over kTaskColumns; each caller appends its own WHERE, JOIN or ORDER BY text.
std::string taskSelect() { return "SELECT " + std::string(kTaskColumns) + " FROM project_tasks"; }

// A task row and its stored file list, still as text.
struct ScannedTask {
  Task task;
  std::string fileIDs;
};

// Maps one row, in kTaskColumns order, onto a Task. The file_ids column stays raw text in fileIDs
// so that withFiles can decode every task's list and fetch all their files together. Column 15 is
// read as the boolean trash flag.
ScannedTask scanTask(const Row& r) {
  ScannedTask s;
  Task& t = s.task;
  t.ID = r.Text(0);
  t.Type = r.Text(1);
  t.ParentID = r.Text(2);
  t.ProjectID = r.Text(3);
  t.Title = r.Text(4);
  t.Description = r.Text(5);
  s.fileIDs = r.Text(6);
  t.Depends = r.Text(7);
  t.StartDate = r.Text(8);
  t.EndDate = r.Text(9);
  t.CreatedBy = r.Text(10);
  t.AssignedTo = r.Text(11);
  t.Status = r.Text(12);
  t.Updated = r.Int64(13);
  t.Created = r.Int64(14);
  t.Trash = r.Bool(15);
  return s;
}

// Stores the file ID list as a JSON array of strings, so a list a, b is written as ["a","b"]. An
// absent list is written as the JSON literal null, which decodeFileIDs reads back as an empty
// list.
std::string encodeFileIDs(const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return "null";
  boost::json::array a;
  for (const auto& id : *ids) a.emplace_back(id);
  return platform::json::Serialize(a);
}

// The stored list; "null" is an empty one, text that is not a list of texts an error.
std::expected<std::vector<std::string>, StoreError> decodeFileIDs(const std::string& text) {
  // A parse failure becomes an Invalid error carrying the parser's message after the "task file
  // list: " prefix.
  auto v = platform::json::ParseAll(text);
  if (!v) return std::unexpected(StoreError::Invalid("task file list: " + v.error()));
  std::vector<std::string> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return std::unexpected(StoreError::Invalid("task file list: not a list"));
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return std::unexpected(StoreError::Invalid("task file list: not text"));
    out.emplace_back(e.as_string());
  }
  return out;
}

// Files of every task, read with one query (chunked) for the whole list. `nullWhenNone` gives
// null instead of [] to a task whose files were all not found.
std::expected<std::vector<Task>, StoreError> withFiles(platform::mysql::Pool& db,
                                                       std::vector<ScannedTask> scanned,
                                                       bool nullWhenNone) {
  // lists[i] holds the decoded IDs of scanned[i], so the second pass can rebuild each task's files
  // in their stored order.
  std::vector<std::vector<std::string>> lists;
  lists.reserve(scanned.size());
  std::vector<std::string> wanted;
  // seen keeps each file ID once in wanted, however many tasks name it. For example, tasks with
  // [a,b] and [b,c] ask the database for a, b and c.
  std::unordered_set<std::string> seen;
  for (const ScannedTask& s : scanned) {
    auto ids = decodeFileIDs(s.fileIDs);
    // One list that does not decode fails the whole call, not just that task.
    if (!ids) return std::unexpected(ids.error());
    for (const auto& id : *ids) {
      if (seen.insert(id).second) wanted.push_back(id);
    }
    lists.push_back(std::move(*ids));
  }
  std::unordered_map<std::string, File> files;
  // ForEachChunk hands wanted over in spans; each span becomes one IN (...) query with a
  // placeholder per ID, and an error from any chunk fails the call at the check after the loop.
  auto read = ForEachChunk(wanted, [&](std::span<const std::string> chunk)
                                       -> std::expected<void, StoreError> {
    Params p(chunk.begin(), chunk.end());
    auto found = filedetail::QueryFiles(db,
                                        "SELECT " + std::string(filedetail::kFileColumns) +
                                            " FROM file_cache WHERE id IN (" +
                                            Placeholders(chunk.size()) + ")",
                                        p, false);
    if (!found) return std::unexpected(found.error());
    // Found files go into a map keyed by ID. An ID with no row in file_cache gets no entry and is
    // passed over when each task's list is rebuilt below.
    for (File& f : *found) files.insert_or_assign(f.ID, std::move(f));
    return {};
  });
  if (!read) return std::unexpected(read.error());

  std::vector<Task> out;
  out.reserve(scanned.size());
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    Task t = std::move(scanned[i].task);
    std::vector<File> own;
    for (const auto& id : lists[i]) {
      // Only files that were found are kept, so an ID without a file_cache row drops out of the
      // task's Files while still being in its stored list.
      if (auto it = files.find(id); it != files.end()) own.push_back(it->second);
    }
    // With nullWhenNone set, a task with no found files keeps the Files value scanTask left
    // instead of getting an empty list. For example, a task whose two IDs are both missing gets no
    // list from GetTaskByID but [] from GetTasks.
    if (!own.empty() || !nullWhenNone) t.Files = std::move(own);
    out.push_back(std::move(t));
  }
  return out;
}

// ID and title of every task's project, one query for the list; a missing project leaves the
// details empty.
std::expected<std::vector<Task>, StoreError> withProjectDetails(platform::mysql::Pool& db,
                                                                const platform::mysql::Rows& rows) {
  // Works on raw rows rather than ScannedTask: the file lists are not decoded and Files stays as
  // scanTask left it, so only ProjectDetails is added.
  std::vector<Task> out;
  out.reserve(rows.size());
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const Row& r : rows) {
    out.push_back(scanTask(r).task);
    // Each distinct project is asked for once; five tasks spread over two projects ask for two
    // titles.
    if (seen.insert(out.back().ProjectID).second) ids.push_back(out.back().ProjectID);
  }
  std::unordered_map<std::string, std::string> titles;
  auto read = ForEachChunk(ids, [&](std::span<const std::string> chunk)
                                    -> std::expected<void, StoreError> {
    Params p(chunk.begin(), chunk.end());
    auto found = db.Query(
        "SELECT id, title FROM projects WHERE id IN (" + Placeholders(chunk.size()) + ")", p);
    if (!found) return std::unexpected(found.error());
    // Reads id and title by position from the two-column select.
    for (const Row& r : *found) titles.insert_or_assign(r.Text(0), r.Text(1));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // A task whose project was not returned keeps empty ProjectDetails; this is not an error.
  for (Task& t : out) {
    if (auto it = titles.find(t.ProjectID); it != titles.end()) {
      t.ProjectDetails.ID = it->first;
      t.ProjectDetails.Title = it->second;
    }
  }
  return out;
}

// Runs one task select and maps every row with scanTask, leaving the file lists as text for
// withFiles to decode.
std::expected<std::vector<ScannedTask>, StoreError> scanTasks(platform::mysql::Pool& db,
                                                              const std::string& sql,
                                                              const Params& params) {
  auto rows = db.Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ScannedTask> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scanTask(r));
  return out;
}

}  // namespace

// Copies the client's task, then overrides ID, both timestamps, status, project, creator and trash
// flag before inserting it, and returns that stored copy.
std::expected<Task, StoreError> projectsRepository::CreateTask(const User& user, const Task& task,
                                                               std::string_view projectID) {
  Task t = task;
  t.ID = utils::NewID();
  t.Created = t.Updated = utils::Now();
  t.Status = "open";
  // The answer carries what was stored, not what the client sent.
  t.ProjectID = projectID;
  t.CreatedBy = user.ID;
  t.Trash = false;
  // The returned task carries an empty file list, not the files named by FileIDS, because no file
  // rows are read here.
  t.Files = std::vector<File>{};
  // Sixteen values in the table's column order, which matches kTaskColumns; FileIDS is stored as
  // JSON text and the last value is the trash flag.
  if (auto r = Exec(*Db,
                    "INSERT INTO project_tasks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                    "?, ?)",
                    {t.ID, t.Type, t.ParentID, t.ProjectID, t.Title, t.Description,
                     encodeFileIDs(t.FileIDS), t.Depends, t.StartDate, t.EndDate, t.CreatedBy,
                     t.AssignedTo, t.Status, t.Updated, t.Created, false});
      !r) {
    return std::unexpected(r.error());
  }
  return t;
}

// Rewrites every editable column of the row with task.ID and stamps updated with the current time.
// created_by, assigned_to, created and trash are not part of the statement and keep their stored
// values.
std::expected<void, StoreError> projectsRepository::UpdateTask(const Task& task) {
  return Exec(*Db,
              "UPDATE project_tasks SET type = ?, parent_id = ?, project_id = ?, title = ?, "
              "description = ?, file_ids = ?, depends = ?, start_date = ?, end_date = ?, "
              "status = ?, updated = ? WHERE id = ?",
              {task.Type, task.ParentID, task.ProjectID, task.Title, task.Description,
               encodeFileIDs(task.FileIDS), task.Depends, task.StartDate, task.EndDate,
               task.Status, utils::Now(), task.ID});
}

// Marks the task and the tasks directly under it as trashed within the project, then writes one
// trash entry for the task under the acting user.
std::expected<void, StoreError> projectsRepository::TrashTask(const User& user,
                                                              std::string_view projectID,
                                                              std::string_view taskID) {
  // The condition matches the task itself and the tasks whose parent_id is the task, one level
  // down.
  if (auto r = Exec(*Db,
                    "UPDATE project_tasks SET trash = 1 WHERE project_id = ? AND (id = ? OR "
                    "parent_id = ?)",
                    {projectID, taskID, taskID});
      !r) {
    // If the flag update fails, the call returns before any trash entry is written.
    return r;
  }
  // A trash entry holds a new ID, the user, the item and the time; GetDeletedTasks joins on
  // item_id and filters on user_id.
  return Exec(*Db, "INSERT INTO project_trash VALUES (?, ?, ?, ?)",
              {utils::NewID(), user.ID, taskID, utils::Now()});
}

// Reverses TrashTask: clears the flag on the task and its direct children, then removes the acting
// user's trash entry for the task.
std::expected<void, StoreError> projectsRepository::RestoreTask(const User& user,
                                                                std::string_view projectID,
                                                                std::string_view taskID) {
  if (auto r = Exec(*Db,
                    "UPDATE project_tasks SET trash = 0 WHERE project_id = ? AND (id = ? OR "
                    "parent_id = ?)",
                    {projectID, taskID, taskID});
      !r) {
    return r;
  }
  // Only the acting user's entry is removed; entries from other users for the same item remain.
  return Exec(*Db, "DELETE FROM project_trash WHERE item_id = ? AND user_id = ?",
              {taskID, user.ID});
}

// Deletes the task and its direct children from the project, then removes every user's trash entry
// for the task ID.
std::expected<void, StoreError> projectsRepository::DeleteTask(std::string_view projectID,
                                                               std::string_view taskID) {
  if (auto r = Exec(*Db,
                    "DELETE FROM project_tasks WHERE project_id = ? AND (id = ? OR parent_id = ?)",
                    {projectID, taskID, taskID});
      !r) {
    return r;
  }
  // Entries are matched by item ID alone, so entries made by any user for this task go.
  return Exec(*Db, "DELETE FROM project_trash WHERE item_id = ?", {taskID});
}

// Sets the assignee. The project_id condition means a task ID from another project changes
// nothing.
std::expected<void, StoreError> projectsRepository::AssignTask(std::string_view projectID,
                                                               std::string_view taskID,
                                                               std::string_view userID) {
  return Exec(*Db, "UPDATE project_tasks SET assigned_to = ? WHERE id = ? AND project_id = ?",
              {userID, taskID, projectID});
}

// Clears the assignee by storing the empty text.
std::expected<void, StoreError> projectsRepository::RemoveMemberFromTask(
    std::string_view projectID, std::string_view taskID) {
  return Exec(*Db, "UPDATE project_tasks SET assigned_to = '' WHERE id = ? AND project_id = ?",
              {taskID, projectID});
}

// Row-locks the task with SELECT ... FOR UPDATE. The lock holds only until the enclosing
// transaction ends, so it serializes work only inside one. The rows read are discarded, and a
// missing task is not reported.
std::expected<void, StoreError> projectsRepository::LockTask(std::string_view taskID) {
  auto rows = Db->Query("SELECT id FROM project_tasks WHERE id = ? FOR UPDATE", {taskID});
  if (!rows) return std::unexpected(rows.error());
  return {};
}

// Reads one task by ID together with its files. Passing nullWhenNone means a task with no found
// files gets no list at all rather than an empty one.
std::expected<Task, StoreError> projectsRepository::GetTaskByID(std::string_view taskID) {
  auto scanned = scanTasks(*Db, taskSelect() + " WHERE id = ?", {taskID});
  if (!scanned) return std::unexpected(scanned.error());
  // A missing task is NotFound here, while the list reads simply return fewer tasks.
  if (scanned->empty()) return std::unexpected(StoreError::NotFound("no such task"));
  // Only the last row read is kept and sent to withFiles as a one-element batch, so front() below
  // is that task.
  std::vector<ScannedTask> last;
  last.push_back(std::move(scanned->back()));
  auto tasks = withFiles(*Db, std::move(last), true);
  if (!tasks) return std::unexpected(tasks.error());
  return std::move(tasks->front());
}

// Tasks of one project that are not in the trash, each with its found files; a task without found
// files gets [].
std::expected<std::vector<Task>, StoreError> projectsRepository::GetTasks(
    std::string_view projectID) {
  auto scanned = scanTasks(*Db, taskSelect() + " WHERE project_id = ? AND trash = 0", {projectID});
  if (!scanned) return std::unexpected(scanned.error());
  return withFiles(*Db, std::move(*scanned), false);
}

// Tasks of several projects with their files, read without a trash filter. An empty input gives an
// empty optional, not an empty list, and makes no query.
std::expected<std::optional<std::vector<Task>>, StoreError>
projectsRepository::GetTasksFromProjectIDS(const std::vector<std::string>& projects) {
  if (projects.empty()) return std::optional<std::vector<Task>>{};
  std::vector<ScannedTask> all;
  // Projects are queried in chunks of IDs, and all tasks are collected first so withFiles reads
  // files once across every project.
  auto read = ForEachChunk(projects, [&](std::span<const std::string> chunk)
                                         -> std::expected<void, StoreError> {
    Params p(chunk.begin(), chunk.end());
    auto scanned = scanTasks(
        *Db, taskSelect() + " WHERE project_id IN (" + Placeholders(chunk.size()) + ")", p);
    if (!scanned) return std::unexpected(scanned.error());
    for (ScannedTask& s : *scanned) all.push_back(std::move(s));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  auto tasks = withFiles(*Db, std::move(all), false);
  if (!tasks) return std::unexpected(tasks.error());
  return std::optional<std::vector<Task>>(std::move(*tasks));
}

// Tasks not in the trash that the user created or is assigned to, carrying project IDs and titles
// instead of files.
std::expected<std::vector<Task>, StoreError> projectsRepository::GetMyTasks(const User& user) {
  auto rows = Db->Query(taskSelect() + " WHERE (created_by = ? OR assigned_to = ?) AND trash = 0",
                        {user.ID, user.ID});
  if (!rows) return std::unexpected(rows.error());
  return withProjectDetails(*Db, *rows);
}

// Same match as GetMyTasks, most recently updated first, capped at kRecentTasks rows.
std::expected<std::vector<Task>, StoreError> projectsRepository::GetRecentTasks(const User& user) {
  auto rows = Db->Query(taskSelect() +
                            " WHERE (created_by = ? OR assigned_to = ?) AND trash = 0 "
                            "ORDER BY updated DESC LIMIT ?",
                        {user.ID, user.ID, kRecentTasks});
  if (!rows) return std::unexpected(rows.error());
  return withProjectDetails(*Db, *rows);
}

// Trashed tasks for which this user holds a trash entry. A child trashed along with its parent has
// no entry of its own, so it is not listed here.
std::expected<std::vector<Task>, StoreError> projectsRepository::GetDeletedTasks(
    const User& user) {
  auto rows = Db->Query(taskSelect() +
                            " JOIN project_trash ON project_tasks.id = project_trash.item_id "
                            "WHERE project_trash.user_id = ? AND project_tasks.trash = 1",
                        {user.ID});
  if (!rows) return std::unexpected(rows.error());
  return withProjectDetails(*Db, *rows);
}

// Counts tasks per status over the whole table, or over the tasks created by id.
std::expected<std::map<std::string, std::int64_t>, StoreError>
projectsRepository::GetTaskStatusCount(std::string_view, std::string_view id) {
  std::string sql = "SELECT status, COUNT(*) FROM project_tasks";
  Params params;
  // The literal "all" drops the filter, so counts cover every creator; any other value is matched
  // against created_by.
  if (id != "all") {
    sql += " WHERE created_by = ?";
    params.emplace_back(id);
  }
  auto rows = Db->Query(sql + " GROUP BY status", params);
  if (!rows) {
    // The failure is logged here and still returned to the caller.
    ovlog::Error("%s", rows.error().detail);
    return std::unexpected(rows.error());
  }
  std::map<std::string, std::int64_t> out;
  // GROUP BY gives each status once, and a status with no tasks is absent from the map rather than
  // zero.
  for (const Row& r : *rows) out[r.Text(0)] = r.Int64(1);
  return out;
}

}  // namespace orvalis::sqlstore
