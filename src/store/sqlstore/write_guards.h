// Rows that conflicting writes all change. A row read FOR UPDATE makes writers take turns on
// one server, but a cluster that takes writes on every node compares only the rows each
// transaction writes: a guard row raised inside each of them lets only one of two commit there
// too, and the other runs again on its result.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/mysql/pool.h"
#include "platform/store_error.h"

namespace orvalis::sqlstore {

// Inside a transaction, raises the version of each named guard (made on first use), in name
// order so that two transactions never take them crosswise; outside one it does nothing.
std::expected<void, StoreError> RaiseGuards(platform::mysql::Pool& db,
                                            std::vector<std::string> names);

// The guard of the shape of a storage node's tree, and of the holders of a role.
std::string TreeGuard(const std::string& storage);
std::string RoleGuard(const std::string& role);

}  // namespace orvalis::sqlstore
