// Roles in MySQL.
#pragma once

#include "platform/mysql/pool.h"
#include "store/role_store.h"

namespace orvalis::sqlstore {

// Implements RoleStore over the roles table; every method runs its statements on the pool held in
// Db, which is its only state.
class roleRepository final : public RoleStore {
 public:
  explicit roleRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

  std::expected<std::vector<Role>, StoreError> GetAll() override;
  std::expected<Role, StoreError> GetByName(std::string_view name) override;
  std::expected<std::vector<Role>, StoreError> GetRolesByNames(
      const std::vector<std::string>& roleNames) override;
  std::expected<Role, StoreError> Save(const Role& role) override;

  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
