// The accounts in MySQL.
#pragma once

#include <cstdint>

#include "platform/mysql/async_pool.h"
#include "platform/mysql/pool.h"
#include "store/user_store.h"

namespace orvalis::sqlstore {

// MySQL-backed UserStore; NewNewStore wraps it in a CachedUserStore that shares Store::Accounts,
// so callers reach it through that wrapper.
class userRepository final : public UserStore {
 public:
  // Quick may stay null, as its default shows; lookupsKey_ is fixed here once per instance from
  // newLookupsKey, since the member is const.
  explicit userRepository(platform::mysql::PoolPtr db,
                          platform::mysql::AsyncPoolPtr quick = nullptr)
      : Db(std::move(db)), Quick(std::move(quick)), lookupsKey_(newLookupsKey()) {}

  std::expected<std::int64_t, StoreError> DeactivateUser(std::string_view id,
                                                         std::int64_t deactivatedAt) override;
  std::expected<void, StoreError> EditUser(const UserPatch& user) override;
  std::expected<void, StoreError> EnableMfa(const User& user, bool status) override;
  std::expected<User, StoreError> FindByEmail(std::string_view email) override;
  std::expected<std::optional<User>, StoreError> FindUserByID(std::string_view id) override;
  // Overrides the base version, which always answers Kind::Unavailable without touching the
  // database.
  void FindUserByIDWithoutBlocking(std::string_view id, FoundUser found) override;
  std::expected<std::vector<User>, StoreError> FindUsers(const std::vector<std::string>& ids) override;
  std::expected<std::vector<User>, StoreError> GetSharedUsers(std::string_view fileID) override;
  std::expected<std::vector<SharedUsers>, StoreError> GetSharedUsersForFile(
      const File& file) override;
  std::expected<std::vector<User>, StoreError> GetUsers() override;
  std::expected<User, StoreError> InsertUser(const NewUser& user) override;
  std::expected<std::string, StoreError> Storage(std::string_view id) override;
  std::expected<bool, StoreError> UpdateEmail(std::string_view id, std::string_view email) override;
  std::expected<void, StoreError> UpdateMfaSecret(const User& user, std::string_view secret) override;
  std::expected<std::vector<std::string>, StoreError> LockActiveWithRole(
      std::string_view role) override;
  std::expected<void, StoreError> UpdateMfaPendingSecret(const User& user,
                                                         std::string_view secret) override;
  std::expected<bool, StoreError> ConfirmMfaPendingSecret(const User& user,
                                                          std::string_view pending) override;
  std::expected<bool, StoreError> UseMfaStep(const User& user, std::int64_t step) override;
  std::expected<bool, StoreError> UpdateName(std::string_view id, std::string_view name,
                                             std::string_view lastname) override;
  std::expected<bool, StoreError> UpdatePassword(std::string_view id, std::string_view password) override;
  std::expected<std::string, StoreError> UpdatePhoto(std::string_view id, std::string_view name) override;
  std::expected<bool, StoreError> UpdateTimezone(std::string_view id, std::string_view timezoneJson) override;

  // The same pool as Store::Db and every other SQL repository from NewNewStore, so its calls can
  // join a Store::Transaction on that pool.
  platform::mysql::PoolPtr Db;
  // Public and may be null; NewNewStore passes an AsyncPool opened with four connections per loop.
  platform::mysql::AsyncPoolPtr Quick;  // the I/O threads' reads; none: they read on workers

 private:
  static std::uint64_t newLookupsKey();
  // Declared after Db and Quick, so it is initialized last, matching the order of the initializer
  // list.
  const std::uint64_t lookupsKey_;  // each loop's lookups by ID waiting to be batched

  // Private helper that takes a SQL condition and its bound parameters and gives the matching rows
  // as Users.
  std::expected<std::vector<User>, StoreError> selectUsers(std::string_view where,
                                                           const platform::mysql::Params& params);
};

}  // namespace orvalis::sqlstore
