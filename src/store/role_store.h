// The store interface for roles and the permission ids they grant.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/role.h"

namespace orvalis {

class RoleStore {
 public:
  virtual ~RoleStore() = default;

  virtual std::expected<std::vector<Role>, StoreError> GetAll() = 0;
  // The row with that name; an empty Role when it cannot be read.
  virtual std::expected<Role, StoreError> GetByName(std::string_view name) = 0;
  // The rows whose name is one of the names; an empty list runs no query.
  virtual std::expected<std::vector<Role>, StoreError> GetRolesByNames(
      const std::vector<std::string>& roleNames) = 0;
  // Updates the row of a non-empty ID (returning the record as given), else inserts a new one.
  virtual std::expected<Role, StoreError> Save(const Role& role) = 0;
};

using RoleStorePtr = std::shared_ptr<RoleStore>;

}  // namespace orvalis
