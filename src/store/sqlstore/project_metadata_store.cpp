// The metadata half of the projects repository: definitions (metadata) and the values attached
// to project items (metadata_item). Both keep JSON text. Rows are inserted by position, so
// every INSERT lists its values in the table's column order.
#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "platform/json/json_writer.h"
#include "store/sqlstore/file_store_detail.h"
#include "store/sqlstore/projects_store.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {
namespace {

using filedetail::Exec;
using platform::mysql::Row;

// Kept in the order that scanMetadata reads by index; position 4 (fields) is parsed by the
// callers, not by scanMetadata.
constexpr std::string_view kMetadataColumns =
    "id, app, type, title, fields, project_id, created, updated, created_by";
// Kept in the order that scanEntry reads by index.
constexpr std::string_view kItemColumns =
    "id, item_id, metadata_id, value, project_id, created, updated";
constexpr std::string_view kProjectsApp = "Projects";
// Each value binds its ID in the CASE, its new text, and its ID again in the IN list. A full slice
// of 500 binds 1500 values plus the definition ID, 1501 in all.
constexpr std::size_t kValuesPerUpdate = 500;  // three bound values each

// Skips column 4 because each caller chooses what to do when the stored options do not parse, and
// passes the decoded value in.
ProjectMetadata scanMetadata(const Row& r, boost::json::value fields) {
  ProjectMetadata m;
  m.ID = r.Text(0);
  m.App = r.Text(1);
  m.Type = r.Text(2);
  m.Title = r.Text(3);
  m.Fields = std::move(fields);
  m.ProjectID = r.Text(5);
  m.Created = r.Int64(6);
  m.Updated = r.Int64(7);
  m.CreatedBy = r.Text(8);
  return m;
}

// Positional, matching kItemColumns: ID, item ID, metadata ID, value, project ID, created,
// updated.
ProjectMetadataEntry scanEntry(const Row& r) {
  return ProjectMetadataEntry{r.Text(0), r.Text(1), r.Text(2), r.Text(3),
                              r.Text(4), r.Int64(5), r.Int64(6)};
}

// Drops every double quote, not only those at the ends: "\"Red\"" becomes Red and "a\"b" becomes
// ab.
std::string withoutQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

// Numbers, objects and nested lists are never taken as removed options; a string is removed when
// it equals the Name of any field in difference.
bool removed(const boost::json::value& element, const std::vector<Fields>& difference) {
  if (!element.is_string()) return false;  // only texts name options
  for (const Fields& f : difference) {
    if (element.as_string() == f.Name) return true;
  }
  return false;
}

// What an edit that removes `difference` writes for one stored value: nothing when the value
// stays as it is, else the new text; an error when the stored text does not decode.
std::expected<std::optional<std::string>, std::string> prunedValue(
    const std::string& stored, const std::vector<Fields>& difference) {
  // An empty stored value is left as it is and needs no decoding.
  if (stored.empty()) return std::nullopt;
  auto decoded = platform::json::ParseAll(stored);
  if (!decoded) return std::unexpected(decoded.error());
  // The first byte picks the form. For ["a","b"] with a removed, kept is ["b"], which is returned;
  // if nothing was removed and the re-serialised text matches byte for byte, nothing is written.
  if (stored.front() == '[') {
    if (!decoded->is_array()) return std::unexpected("not a JSON list");
    boost::json::array kept;
    for (const boost::json::value& element : decoded->as_array()) {
      if (!removed(element, difference)) kept.push_back(element);
    }
    std::string text = platform::json::Serialize(kept);
    if (text == stored) return std::nullopt;  // rewriting the same bytes would change nothing
    return text;
  }
  // A single choice may be a JSON text or null. For "\"a\"" with a removed, bare is a and the
  // value becomes the empty text; any other choice stays.
  if (!decoded->is_string() && !decoded->is_null()) return std::unexpected("not a JSON text");
  const std::string bare = withoutQuotes(stored);
  for (const Fields& f : difference) {
    if (bare == f.Name) return std::string("\"\"");  // the empty JSON text
  }
  return std::nullopt;
}

}  // namespace

// Created and Updated are set to the same Now(), and CreatedBy is always "system". The options are
// stored as serialised JSON.
std::expected<ProjectMetadata, StoreError> projectsRepository::CreateProjectMetadata(
    std::string_view name, std::string_view metaType, const boost::json::value& values,
    std::string_view app, std::string_view projectID) {
  ProjectMetadata m;
  m.ID = utils::NewUUID();
  m.Type = std::string(metaType);
  m.Title = std::string(name);
  m.Fields = values;
  m.Created = m.Updated = utils::Now();
  m.CreatedBy = "system";
  // Nine values in kMetadataColumns order: ID, app, type, title, options, project, created,
  // updated, creator.
  auto done = Exec(*Db, "INSERT INTO metadata VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {m.ID, app, m.Type, m.Title, platform::json::Serialize(values), projectID,
                    m.Created, m.Updated, m.CreatedBy});
  if (!done) return std::unexpected(done.error());
  return m;
}

// Returns the Projects-app definitions of this project, plus every definition stored under
// kGlobalMetadata whatever its app.
std::expected<std::vector<ProjectMetadata>, StoreError> projectsRepository::GetMetaList(
    std::string_view projectID) {
  auto rows = Db->Query("SELECT " + std::string(kMetadataColumns) +
                            " FROM metadata WHERE (app = ? AND project_id = ?) OR project_id = ?",
                        {kProjectsApp, projectID, kGlobalMetadata});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProjectMetadata> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    // Options that are not JSON (a row written by hand) list as null, so that one bad row
    // never hides the project's other definitions.
    auto fields = platform::json::ParseAll(r.Text(4));
    out.push_back(scanMetadata(r, fields ? std::move(*fields) : boost::json::value(nullptr)));
  }
  return out;
}

std::expected<ProjectMetadata, StoreError> projectsRepository::GetProjectMetadataByID(
    std::string_view id) {
  // The lookup runs by ID, so at most one row is expected; when several come back, the last one
  // wins.
  auto rows =
      Db->Query("SELECT " + std::string(kMetadataColumns) + " FROM metadata WHERE id = ?", {id});
  if (!rows) return std::unexpected(rows.error());
  // An unknown ID yields a default ProjectMetadata with an empty ID rather than an error.
  if (rows->size() == 0) return ProjectMetadata{};
  const Row& r = (*rows)[rows->size() - 1];
  // Unlike GetMetaList, options that do not parse make the lookup fail with Invalid.
  auto fields = platform::json::ParseAll(r.Text(4));
  if (!fields) {
    return std::unexpected(StoreError::Invalid("metadata " + r.Text(0) + ": " + fields.error()));
  }
  return scanMetadata(r, std::move(*fields));
}

// Types without options skip the value pass and only rewrite the definition. Otherwise all values
// are pruned in memory before any write. The definition update and the value rewrites are separate
// statements.
std::expected<void, StoreError> projectsRepository::EditProjectMetadata(
    std::string_view id, std::string_view name, std::string_view metaType,
    std::string_view values, const std::vector<Fields>& difference) {
  // Every stored value is decoded first: one that does not decode must leave the definition
  // and the other values as they were.
  std::vector<std::pair<std::string, std::string>> rewrites;  // value ID, new text
  if (HasOptions(metaType)) {
    auto rows = Db->Query("SELECT id, value FROM metadata_item WHERE metadata_id = ?", {id});
    if (!rows) return std::unexpected(rows.error());
    for (const Row& r : *rows) {
      auto pruned = prunedValue(r.Text(1), difference);
      if (!pruned) {
        return std::unexpected(
            StoreError::Invalid("metadata value " + r.Text(0) + ": " + pruned.error()));
      }
      // Only values whose text changes are collected; an unchanged value costs no write.
      if (*pruned) rewrites.emplace_back(r.Text(0), std::move(**pruned));
    }
  }
  if (auto r = Exec(*Db, "UPDATE metadata SET title = ?, type = ?, fields = ? WHERE id = ?",
                    {name, metaType, values, id});
      !r) {
    return r;
  }
  // With no rewrites, rewriteValues runs no statement and succeeds.
  return rewriteValues(id, rewrites);
}

// For 1200 values the slices are 500, 500 and 200. Each statement reads "SET value = CASE id WHEN
// ? THEN ? ... END WHERE metadata_id = ? AND id IN (...)". The IN list is needed because a CASE
// without ELSE would set every other value of the definition to NULL.
std::expected<void, StoreError> projectsRepository::rewriteValues(
    std::string_view metadataID, const std::vector<std::pair<std::string, std::string>>& texts) {
  // One statement per slice of values rather than one per value: removing an option may touch
  // every value of a busy definition.
  for (std::size_t start = 0; start < texts.size(); start += kValuesPerUpdate) {
    const std::size_t n = std::min(kValuesPerUpdate, texts.size() - start);
    std::string sql = "UPDATE metadata_item SET value = CASE id";
    platform::mysql::Params params;
    // Two values per WHEN, one ID per IN entry, plus the metadata ID.
    params.reserve(3 * n + 1);
    for (std::size_t i = start; i < start + n; ++i) {
      sql += " WHEN ? THEN ?";
      params.emplace_back(texts[i].first);
      params.emplace_back(texts[i].second);
    }
    sql += " END WHERE metadata_id = ? AND id IN (" + platform::mysql::Placeholders(n) + ")";
    params.emplace_back(metadataID);
    for (std::size_t i = start; i < start + n; ++i) params.emplace_back(texts[i].first);
    if (auto r = Exec(*Db, sql, params); !r) return r;
  }
  return {};
}

// The definition goes first and its values second, in separate statements.
std::expected<void, StoreError> projectsRepository::DeleteProjectMetadata(std::string_view id) {
  if (auto r = Exec(*Db, "DELETE FROM metadata WHERE id = ?", {id}); !r) return r;
  return Exec(*Db, "DELETE FROM metadata_item WHERE metadata_id = ?", {id});
}

// The id argument is stored as the entry's ItemID and metaid as its MetadataID; a fresh UUID
// becomes the entry's own ID.
std::expected<ProjectMetadataEntry, StoreError> projectsRepository::AddMetadataToProject(
    std::string_view id, std::string_view metaid, std::string_view value,
    std::string_view projectID) {
  ProjectMetadataEntry e{utils::NewUUID(), std::string(id), std::string(metaid),
                         std::string(value), std::string(projectID), utils::Now(), 0};
  e.Updated = e.Created;
  // Seven values in kItemColumns order, with Updated equal to Created.
  auto done = Exec(*Db, "INSERT INTO metadata_item VALUES (?, ?, ?, ?, ?, ?, ?)",
                   {e.ID, e.ItemID, e.MetadataID, e.Value, e.ProjectID, e.Created, e.Updated});
  if (!done) return std::unexpected(done.error());
  return e;
}

// Filters metadata_item by project_id, so id is a project ID here.
std::expected<std::vector<ProjectMetadataEntry>, StoreError> projectsRepository::GetSelectedMeta(
    std::string_view id) {
  auto rows = Db->Query(
      "SELECT " + std::string(kItemColumns) + " FROM metadata_item WHERE project_id = ?", {id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProjectMetadataEntry> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scanEntry(r));
  return out;
}

// Returns the definition ID of the value, or an empty string when no value matches both ID and
// project; with several rows, the last one wins.
std::expected<std::string, StoreError> projectsRepository::GetProjectMetadataEntry(
    std::string_view id, std::string_view projectID) {
  auto rows = Db->Query("SELECT metadata_id FROM metadata_item WHERE id = ? AND project_id = ?",
                        {id, projectID});
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() == 0) return std::string();
  return (*rows)[rows->size() - 1].Text(0);
}

std::expected<void, StoreError> projectsRepository::UpdateProjectMetadataEntry(
    std::string_view id, const boost::json::value& value) {
  // The value is serialised to JSON text; an ID that matches no row still succeeds.
  return Exec(*Db, "UPDATE metadata_item SET value = ? WHERE id = ?",
              {platform::json::Serialize(value), id});
}

std::expected<void, StoreError> projectsRepository::DeleteProjectMetadataEntry(
    std::string_view projectID, std::string_view id) {
  // The projectID argument is compared with the item_id column.
  return Exec(*Db, "DELETE FROM metadata_item WHERE id = ? AND item_id = ?", {id, projectID});
}

}  // namespace orvalis::sqlstore
