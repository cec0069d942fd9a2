// The accounts this process read lately, so that the session check of every request does not
// read the same account row from MySQL again. An entry is dropped on every change made through
// the store, here and (through the peers' channel) on the other processes; after a drop the
// account is not kept again for a while, since the change may not be committed yet and a read
// meanwhile would bring back the old row. Entries also lapse after a few seconds, which bounds
// what a lost notice of another process's change can leave stale.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "domain/user.h"
#include "store/user_store.h"

namespace orvalis {

class AccountCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::milliseconds keep{5000};        // an entry's life
    std::chrono::milliseconds quarantine{10000};  // no entry after a change, for so long
    std::size_t most = 65536;                     // entries; past it the cache starts afresh
  };

  AccountCache() = default;
  explicit AccountCache(Limits limits) : limits_(limits) {}

  // The kept account, when it is there and fresh.
  std::optional<User> Find(std::string_view id);
  // A read's ticket, taken before the read: Keep takes the row only when no change of any
  // account was told since, so that a read that raced a change never stores what it read.
  std::uint64_t Ticket();
  void Keep(const User& user, std::uint64_t ticket);

  // A change of the account, told by this process's store: dropped here and told to the
  // other processes through OnChange.
  void Changed(std::string_view id);
  // A change told by another process: dropped here only.
  void Forget(std::string_view id);
  // Drops everything (a lost subscription may have lost notices).
  void ForgetAll();

  // Tells the other processes of a change from now on (the peers, once they are started).
  void SetOnChange(std::function<void(const std::string& id)> onChange);

 private:
  struct Entry {
    User user;
    Clock::time_point until;
  };
  const Limits limits_{};
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, Clock::time_point> quarantined_;
  std::uint64_t changes_ = 0;  // every change told, here or elsewhere
  std::function<void(const std::string& id)> onChange_;
};

// The users store with the account reads kept in an AccountCache; every write that changes an
// account tells the cache. Everything else goes straight to the store below.
class CachedUserStore final : public UserStore {
 public:
  CachedUserStore(std::shared_ptr<UserStore> inner, std::shared_ptr<AccountCache> cache)
      : inner_(std::move(inner)), cache_(std::move(cache)) {}

  std::expected<std::int64_t, StoreError> DeactivateUser(std::string_view id,
                                                         std::int64_t deactivatedAt) override;
  std::expected<void, StoreError> EditUser(const UserPatch& user) override;
  std::expected<void, StoreError> EnableMfa(const User& user, bool status) override;
  std::expected<User, StoreError> FindByEmail(std::string_view email) override;
  std::expected<std::optional<User>, StoreError> FindUserByID(std::string_view id) override;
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

  const std::shared_ptr<UserStore>& Inner() const { return inner_; }

 private:
  // Runs a write of the account and tells the cache, whatever the write's outcome: a write
  // that failed may still have changed the row (a lost answer to a committed statement).
  template <typename Write>
  auto changing(std::string_view id, Write&& write) {
    auto result = write();
    cache_->Changed(id);
    return result;
  }

  std::shared_ptr<UserStore> inner_;
  std::shared_ptr<AccountCache> cache_;
};

}  // namespace orvalis
