// The store interface for the accounts in the table users. It checks nothing: lower-casing
// addresses, required fields and rights are its callers' business.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/file.h"
#include "domain/share.h"
#include "domain/user.h"

namespace orvalis {

class UserStore {
 public:
  virtual ~UserStore() = default;

  // Toggles deactivation: 0 when deactivatedAt is not 0, else now; stores and returns it.
  virtual std::expected<std::int64_t, StoreError> DeactivateUser(std::string_view id,
                                                                 std::int64_t deactivatedAt) = 0;
  // Sets email, role, name, lastname and quota of the patch's ID.
  virtual std::expected<void, StoreError> EditUser(const UserPatch& user) = 0;
  virtual std::expected<void, StoreError> EnableMfa(const User& user, bool status) = 0;
  // The row with that address; an empty User when there is none.
  virtual std::expected<User, StoreError> FindByEmail(std::string_view email) = 0;
  // The row with that ID, or none.
  virtual std::expected<std::optional<User>, StoreError> FindUserByID(std::string_view id) = 0;
  using FoundUser = std::move_only_function<void(std::expected<std::optional<User>, StoreError>)>;
  // FindUserByID for an I/O thread, without blocking it: `found` gets what FindUserByID would
  // give, later and on that thread. A store that cannot read so (or a thread that is no I/O
  // thread) answers Kind::Unavailable, possibly at once: the caller then reads on a worker.
  virtual void FindUserByIDWithoutBlocking(std::string_view id, FoundUser found) {
    (void)id;
    found(std::unexpected(StoreError::Unavailable("users: no non-blocking reads")));
  }
  // The rows of these IDs; an empty list runs no query.
  virtual std::expected<std::vector<User>, StoreError> FindUsers(const std::vector<std::string>& ids) = 0;
  // The distinct users holding a user share of the file (identity fields only).
  virtual std::expected<std::vector<User>, StoreError> GetSharedUsers(std::string_view fileID) = 0;
  // The recipients of the file's user shares with each share's settings, one record per share
  // row; Owner is true for a recipient who owns the file.
  virtual std::expected<std::vector<SharedUsers>, StoreError> GetSharedUsersForFile(
      const File& file) = 0;
  virtual std::expected<std::vector<User>, StoreError> GetUsers() = 0;
  // Creates the account and its clock-display preference; the record built from the input.
  virtual std::expected<User, StoreError> InsertUser(const NewUser& user) = 0;
  virtual std::expected<std::string, StoreError> Storage(std::string_view id) = 0;
  virtual std::expected<bool, StoreError> UpdateEmail(std::string_view id, std::string_view email) = 0;
  virtual std::expected<void, StoreError> UpdateMfaSecret(const User& user, std::string_view secret) = 0;
  // The IDs of the active accounts whose role field is exactly `role`, locked until the end of
  // the transaction it runs in, so that a concurrent change of one of them waits for it.
  virtual std::expected<std::vector<std::string>, StoreError> LockActiveWithRole(
      std::string_view role) = 0;
  // Keeps a new secret aside (an empty one drops it) without touching the active secret.
  virtual std::expected<void, StoreError> UpdateMfaPendingSecret(const User& user,
                                                                 std::string_view secret) = 0;
  // Makes the kept-aside secret the active one, provided it is still `pending`; whether it did.
  virtual std::expected<bool, StoreError> ConfirmMfaPendingSecret(const User& user,
                                                                  std::string_view pending) = 0;
  // Records that the code of `step` was used, provided no code of it or a later step was used
  // before; whether it did. The comparison is made by the database, so two requests with the
  // same code cannot both pass.
  virtual std::expected<bool, StoreError> UseMfaStep(const User& user, std::int64_t step) = 0;
  virtual std::expected<bool, StoreError> UpdateName(std::string_view id, std::string_view name,
                                                     std::string_view lastname) = 0;
  virtual std::expected<bool, StoreError> UpdatePassword(std::string_view id,
                                                         std::string_view password) = 0;
  virtual std::expected<std::string, StoreError> UpdatePhoto(std::string_view id,
                                                             std::string_view name) = 0;
  virtual std::expected<bool, StoreError> UpdateTimezone(std::string_view id,
                                                         std::string_view timezoneJson) = 0;
};

using UserStorePtr = std::shared_ptr<UserStore>;

}  // namespace orvalis
