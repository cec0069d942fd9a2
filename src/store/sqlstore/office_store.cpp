/*
 * Keeps office editing records in file_edit, each linking a key to a file, its path and storage,
 * the editing user and permissions. Reads map rows by the kColumns positions, and NewEdit inserts
 * values in the table's column order, with permissions set to "nav".
 */
#include "store/sqlstore/office_store.h"

#include "utils/utils.h"

namespace orvalis::sqlstore {
namespace {

constexpr std::string_view kColumns =
    "id, file_key, owner, file_id, file_path, file_name, storage, permissions";

Edit readEdit(const platform::mysql::Row& r) {
  Edit e;
  e.ID = r.Text(0);
  e.Filekey = r.Text(1);
  e.Owner = r.Text(2);
  e.Fileid = r.Text(3);
  e.Filepath = r.Text(4);
  e.Filename = r.Text(5);
  e.Storage = r.Text(6);
  e.Permissions = r.Text(7);
  return e;
}

}  // namespace

std::expected<void, StoreError> officeRepository::DeleteEdit(std::string_view key) {
  auto r = Db->Exec("DELETE FROM file_edit WHERE file_key = ?", {key});
  if (!r) return std::unexpected(r.error());
  return {};
}

// When several rows share the key, the last one returned wins. With none, a default Edit comes
// back rather than NotFound.
std::expected<Edit, StoreError> officeRepository::GetEdit(std::string_view key) {
  auto rows = Db->Query("SELECT " + std::string(kColumns) + " FROM file_edit WHERE file_key = ?",
                        {key});
  if (!rows) return std::unexpected(rows.error());
  Edit last;
  for (const auto& r : *rows) last = readEdit(r);
  return last;
}

std::expected<std::optional<Edit>, StoreError> officeRepository::GetFileKeyForFile(
    std::string_view fileID) {
  auto rows = Db->Query(
      "SELECT " + std::string(kColumns) + " FROM file_edit WHERE file_id = ? LIMIT 1", {fileID});
  if (!rows) return std::unexpected(rows.error());
  // A file with no edit gives an empty optional, not an error.
  if (rows->empty()) return std::optional<Edit>{};
  return std::optional<Edit>(readEdit((*rows)[0]));
}

std::expected<void, StoreError> officeRepository::NewEdit(std::string_view user,
                                                          std::string_view key, const File& file) {
  // There is no column list, so the values must follow the table's declared column order.
  auto r = Db->Exec("INSERT INTO file_edit VALUES(?,?,?,?,?,?,?,?)",
                    {utils::NewID(), key, user, file.ID, file.Path, file.Name, file.Storage,
                     "nav"});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace orvalis::sqlstore
