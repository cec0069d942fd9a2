/*
 * Raises guard rows with one multi-row upsert inside the caller's transaction, and builds the
 * guard names for trees and roles.
 */
#include "store/sqlstore/write_guards.h"

#include <algorithm>

namespace orvalis::sqlstore {

std::expected<void, StoreError> RaiseGuards(platform::mysql::Pool& db,
                                            std::vector<std::string> names) {
  if (names.empty() || !db.InTransactionNow()) return {};
  // Names come by value, so sorting and dropping duplicates leaves the caller's list alone;
  // {"b","a","b"} becomes {"a","b"}, which gives two placeholders.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string sql = "INSERT INTO write_guards (name, version) VALUES ";
  for (std::size_t i = 0; i < names.size(); ++i) sql += i == 0 ? "(?, 1)" : ", (?, 1)";
  auto r = db.Exec(sql + " ON DUPLICATE KEY UPDATE version = version + 1",
                   platform::mysql::Params(names.begin(), names.end()));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string TreeGuard(const std::string& storage) { return "tree:" + storage; }
std::string RoleGuard(const std::string& role) { return "role:" + role; }

}  // namespace orvalis::sqlstore
