/*
 * Maps roles between the roles table and Role records. Every read uses one column list, and
 * scanRole reads it by position. The permission list is kept in one column as space-separated
 * words, split on read and joined on write. Save chooses between insert and update by whether the
 * role already has an ID.
 */
#include "store/sqlstore/role_store.h"

#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {
namespace {

using platform::mysql::Params;
using platform::mysql::Row;

constexpr std::string_view kSelect =
    "SELECT id, name, displayname, description, permissions, created, updated FROM roles";

// Indices follow kSelect: 0 id, 1 name, 2 displayname, 3 description, 4 permissions, 5 created, 6
// updated; a change to the select list must change these too.
Role scanRole(const Row& r) {
  return Role{r.Text(0), r.Text(1), r.Text(2), r.Text(3), SplitSpaces(r.Text(4)), r.Int64(5), r.Int64(6)};
}

}  // namespace

std::expected<std::vector<Role>, StoreError> roleRepository::GetAll() {
  auto rows = Db->Query(kSelect);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Role> out;
  for (const Row& r : *rows) out.push_back(scanRole(r));
  return out;
}

std::expected<Role, StoreError> roleRepository::GetByName(std::string_view name) {
  auto row = Db->QueryOne(std::string(kSelect) + " WHERE name = ?", {name});
  if (!row) return Role{};  // a failed read gives an empty record
  return scanRole(*row);
}

std::expected<std::vector<Role>, StoreError> roleRepository::GetRolesByNames(
    const std::vector<std::string>& roleNames) {
  // With no names the query is skipped, which also avoids sending an empty IN list, which MySQL
  // rejects.
  if (roleNames.empty()) return std::vector<Role>{};
  Params params(roleNames.begin(), roleNames.end());
  auto rows = Db->Query(std::string(kSelect) + " WHERE name IN (" +
                            platform::mysql::Placeholders(roleNames.size()) + ")",
                        params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Role> out;
  for (const Row& r : *rows) out.push_back(scanRole(r));
  return out;
}

std::expected<Role, StoreError> roleRepository::Save(const Role& role) {
  const std::int64_t t = utils::Now();
  const std::string permissions = JoinSpaces(role.Permissions);
  // A role with an ID is updated in place and returned as given, so the returned copy does not
  // carry the new updated time; created is never written on this path.
  if (!role.ID.empty()) {
    auto r = Db->Exec(
        "UPDATE roles SET name = ?, displayname = ?, description = ?, permissions = ?, updated = ? "
        "WHERE id = ?",
        {role.Name, role.DisplayName, role.Description, permissions, t, role.ID});
    if (!r) return std::unexpected(r.error());
    return role;
  }
  Role saved = role;
  saved.ID = utils::NewID();
  saved.Created = t;
  // Positional insert: the values must follow the table's column order, which is the order of
  // kSelect, with created and updated both set to the same time t.
  auto r = Db->Exec("INSERT INTO roles VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {saved.ID, saved.Name, saved.DisplayName, saved.Description, permissions, t, t});
  if (!r) return std::unexpected(r.error());
  return saved;
}

}  // namespace orvalis::sqlstore
