// Registration and password-reset links in MySQL.
#pragma once

#include "platform/mysql/pool.h"
#include "store/password_reset_store.h"

namespace orvalis::sqlstore {

// A PasswordResetStore over MySQL. Delete and Consume run the same DELETE by token, but Consume
// also reports whether a row was removed, letting a caller accept each token once.
class passwordResetRepository final : public PasswordResetStore {
 public:
  explicit passwordResetRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

  std::expected<void, StoreError> Create(const User& user, std::string_view token) override;
  std::expected<void, StoreError> Delete(std::string_view token) override;
  std::expected<bool, StoreError> Consume(std::string_view token) override;
  std::expected<void, StoreError> DeleteForUser(std::string_view userID) override;
  std::expected<PasswordReset, StoreError> Get(std::string_view token) override;

  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
