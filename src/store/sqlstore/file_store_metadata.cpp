// Metadata field definitions (file_metadata) and the values attached to files
// (file_metadata_entries). Both keep JSON text; nothing here checks a value against its
// definition.
#include <boost/json.hpp>

#include "platform/json/json_writer.h"
#include "store/sqlstore/file_store.h"
#include "store/sqlstore/file_store_detail.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {

namespace {

using platform::mysql::Row;

// The seven columns in the order scanMetadata reads them by position, and also the order the
// positional INSERT in CreateFileMetadata fills; a change here must be matched in both.
constexpr std::string_view kMetadataColumns =
    "id, type, title, fields, created, updated, created_by";

// The stored text as whatever JSON it holds; text that is not JSON gives null, so a row written
// by hand or by an older version still lists.
boost::json::value decodeFields(const std::string& text) {
  // A parse failure gives null rather than an error, so one bad row never fails GetFileMetadata or
  // GetFileMetadataByID.
  auto v = platform::json::ParseAll(text);
  return v ? std::move(*v) : boost::json::value(nullptr);
}

FileMetadata scanMetadata(const Row& r) {
  FileMetadata m;
  m.ID = r.Text(0);
  m.Type = r.Text(1);
  m.Title = r.Text(2);
  m.Fields = decodeFields(r.Text(3));
  m.Created = r.Int64(4);
  m.Updated = r.Int64(5);
  m.CreatedBy = r.Text(6);
  return m;
}

}  // namespace

// Builds the record with a new UUID, one timestamp for both created and updated, and "system" as
// creator. The insert names no columns, so its seven values must follow the table's column order.
// The stored fields are the serialized JSON, while the returned record keeps `values` as given.
std::expected<FileMetadata, StoreError> fileRepository::CreateFileMetadata(
    std::string_view name, std::string_view metaType, const boost::json::value& values) {
  FileMetadata m;
  m.ID = utils::NewUUID();
  m.Type = std::string(metaType);
  m.Title = std::string(name);
  m.Fields = values;
  m.Created = m.Updated = utils::Now();
  m.CreatedBy = "system";
  auto done = filedetail::Exec(*Db, "INSERT INTO file_metadata VALUES(?,?,?,?,?,?,?)",
                               {m.ID, m.Type, m.Title, platform::json::Serialize(values),
                                m.Created, m.Updated, m.CreatedBy});
  if (!done) return std::unexpected(done.error());
  return m;
}

// Every definition, in whatever order the database returns them; each row's fields text is decoded
// through decodeFields.
std::expected<std::vector<FileMetadata>, StoreError> fileRepository::GetFileMetadata() {
  auto rows = Db->Query("SELECT " + std::string(kMetadataColumns) + " FROM file_metadata");
  if (!rows) return std::unexpected(rows.error());
  std::vector<FileMetadata> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scanMetadata(r));
  return out;
}

std::expected<FileMetadata, StoreError> fileRepository::GetFileMetadataByID(std::string_view id) {
  auto rows = Db->Query(
      "SELECT " + std::string(kMetadataColumns) + " FROM file_metadata WHERE id = ?", {id});
  if (!rows) return std::unexpected(rows.error());
  // A missing ID is not an error: the caller gets a default FileMetadata, whose ID is empty. If
  // several rows share the ID, the last one returned is used.
  if (rows->size() == 0) return FileMetadata{};
  return scanMetadata((*rows)[rows->size() - 1]);
}

std::expected<void, StoreError> fileRepository::EditFileMetadata(std::string_view id,
                                                                 std::string_view name,
                                                                 std::string_view metaType,
                                                                 std::string_view values) {
  // Only title, type and fields change. `values` is stored as the text given, without parsing, so
  // text that is not JSON reads back as null through decodeFields.
  return filedetail::Exec(*Db, "UPDATE file_metadata SET title = ?, type = ?, fields = ? WHERE id = ?",
                          {name, metaType, values, id});
}

std::expected<void, StoreError> fileRepository::DeleteFileMetadata(std::string_view id) {
  // The definition is deleted before its entries; if the second statement fails, the definition is
  // already gone and that error is returned.
  auto definition = filedetail::Exec(*Db, "DELETE FROM file_metadata WHERE id = ?", {id});
  if (!definition) return definition;
  return filedetail::Exec(*Db, "DELETE FROM file_metadata_entries WHERE metadata_id = ?", {id});
}

std::expected<FileMetadataEntry, StoreError> fileRepository::AddMetadataEntryToFile(
    std::string_view id, std::string_view value, const FileMetadata& metadata) {
  // Type and Title are copied from the definition into the returned entry only. The six-value
  // insert stores id, file_id, metadata_id, value, created and updated.
  FileMetadataEntry e;
  e.ID = utils::NewUUID();
  e.FileID = std::string(id);
  e.MetadataID = metadata.ID;
  e.Value = boost::json::string(value);  // the text as given; the listings decode it
  e.Type = metadata.Type;
  e.Title = metadata.Title;
  e.Created = e.Updated = utils::Now();
  auto done = filedetail::Exec(*Db, "INSERT INTO file_metadata_entries VALUES(?,?,?,?,?,?)",
                               {e.ID, e.FileID, e.MetadataID, value, e.Created, e.Updated});
  if (!done) return std::unexpected(done.error());
  return e;
}

std::expected<void, StoreError> fileRepository::RemoveFileMetadataEntry(std::string_view fileID,
                                                                        std::string_view id) {
  // The file_id condition means an entry ID paired with another file's ID deletes nothing, and the
  // call still succeeds.
  return filedetail::Exec(*Db, "DELETE FROM file_metadata_entries WHERE id = ? AND file_id = ?",
                          {id, fileID});
}

std::expected<void, StoreError> fileRepository::UpdateFileMetadataEntry(
    std::string_view id, const boost::json::value& value) {
  return filedetail::Exec(*Db, "UPDATE file_metadata_entries SET value = ? WHERE id = ?",
                          {platform::json::Serialize(value), id});
}

std::expected<std::string, StoreError> fileRepository::GetFileMetadataByFileID(
    std::string_view id) {
  // Looks up a metadata entry by its own ID and returns the ID of the file it belongs to. An
  // unknown entry gives an empty string, and with several rows the last one is used.
  auto rows = Db->Query("SELECT file_id FROM file_metadata_entries WHERE id = ?", {id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() == 0) return std::string();
  return (*rows)[rows->size() - 1].Text(0);
}

}  // namespace orvalis::sqlstore
