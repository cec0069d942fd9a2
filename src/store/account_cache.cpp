/*
 * Account reads and writes meet here through one change counter and a quarantine map. A read calls
 * Find, and on a miss takes a Ticket before asking the inner store, then hands the row to Keep.
 * Every write goes through changing, which calls Changed; that calls Forget, which bumps the
 * counter and quarantines the ID, then calls the peers' callback. Keep refuses a row whose ticket
 * is older than the counter or whose ID is still quarantined, so a row read while any change was
 * being told is never stored.
 */
#include "store/account_cache.h"

namespace orvalis {

std::optional<User> AccountCache::Find(std::string_view id) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return std::nullopt;
  // An entry at exactly its deadline counts as lapsed: kept at t=0 with keep 5000 ms, a Find at
  // t=5000 erases it and misses. Lapsed entries are removed only when looked up here, or when Keep
  // clears the whole map.
  if (it->second.until <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.user;
}

// The counter only grows, so a read's ticket must be taken before that read starts, as
// FindUserByID does after a miss.
std::uint64_t AccountCache::Ticket() {
  std::lock_guard lock(mutex_);
  return changes_;
}

void AccountCache::Keep(const User& user, std::uint64_t ticket) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  if (ticket != changes_) return;  // a change was told while this row was read
  // With a quarantine of 10000 ms and a Forget at t=0, a Keep at t=9999 is refused. At t=10000 the
  // quarantine has lapsed, so it is erased and the row is stored.
  if (const auto q = quarantined_.find(user.ID); q != quarantined_.end()) {
    if (q->second > now) return;
    quarantined_.erase(q);
  }
  // Reaching the limit clears every entry, even when user.ID is already present, so the map never
  // holds more than `most` entries. With most 65536 and 65536 entries, this Keep leaves one.
  if (entries_.size() >= limits_.most) entries_.clear();
  entries_.insert_or_assign(user.ID, Entry{user, now + limits_.keep});
}

void AccountCache::Forget(std::string_view id) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // The counter is raised for any account, so every ticket handed out before this call, whatever
  // its ID, is refused by Keep.
  ++changes_;
  std::string key(id);
  entries_.erase(key);
  // Quarantines are few (one per change in the last seconds): the lapsed ones go as new come.
  std::erase_if(quarantined_, [now](const auto& q) { return q.second <= now; });
  quarantined_.insert_or_assign(std::move(key), now + limits_.quarantine);
}

void AccountCache::Changed(std::string_view id) {
  // Forget takes and releases the lock on its own. The callback is then copied under a second lock
  // so that SetOnChange may replace it meanwhile.
  Forget(id);
  std::function<void(const std::string&)> tell;
  {
    std::lock_guard lock(mutex_);
    tell = onChange_;
  }
  if (tell) tell(std::string(id));  // outside the lock: the peers' queue may make it wait
}

void AccountCache::SetOnChange(std::function<void(const std::string& id)> onChange) {
  std::lock_guard lock(mutex_);
  onChange_ = std::move(onChange);
}

// Quarantines stay as they are. The raised counter still stops every read that was in flight from
// storing its row.
void AccountCache::ForgetAll() {
  std::lock_guard lock(mutex_);
  ++changes_;
  entries_.clear();
}

std::expected<std::int64_t, StoreError> CachedUserStore::DeactivateUser(
    std::string_view id, std::int64_t deactivatedAt) {
  return changing(id, [&] { return inner_->DeactivateUser(id, deactivatedAt); });
}

std::expected<void, StoreError> CachedUserStore::EditUser(const UserPatch& user) {
  return changing(user.ID, [&] { return inner_->EditUser(user); });
}

std::expected<void, StoreError> CachedUserStore::EnableMfa(const User& user, bool status) {
  return changing(user.ID, [&] { return inner_->EnableMfa(user, status); });
}

std::expected<User, StoreError> CachedUserStore::FindByEmail(std::string_view email) {
  return inner_->FindByEmail(email);
}

std::expected<std::optional<User>, StoreError> CachedUserStore::FindUserByID(std::string_view id) {
  // A hit never reaches the inner store.
  if (auto kept = cache_->Find(id)) return std::optional<User>(std::move(*kept));
  const auto ticket = cache_->Ticket();
  auto found = inner_->FindUserByID(id);
  // Only a found account is stored. An absent one or an error is passed on and not cached.
  if (found && *found) cache_->Keep(**found, ticket);
  return found;
}

void CachedUserStore::FindUserByIDWithoutBlocking(std::string_view id, FoundUser found) {
  if (auto kept = cache_->Find(id)) return found(std::optional<User>(std::move(*kept)));
  const auto ticket = cache_->Ticket();
  inner_->FindUserByIDWithoutBlocking(
      id, [cache = cache_, ticket, found = std::move(found)](
              std::expected<std::optional<User>, StoreError> user) mutable {
        if (user && *user) cache->Keep(**user, ticket);
        found(std::move(user));
      });
}

std::expected<std::vector<User>, StoreError> CachedUserStore::FindUsers(
    const std::vector<std::string>& ids) {
  return inner_->FindUsers(ids);
}

std::expected<std::vector<User>, StoreError> CachedUserStore::GetSharedUsers(
    std::string_view fileID) {
  return inner_->GetSharedUsers(fileID);
}

std::expected<std::vector<SharedUsers>, StoreError> CachedUserStore::GetSharedUsersForFile(
    const File& file) {
  return inner_->GetSharedUsersForFile(file);
}

std::expected<std::vector<User>, StoreError> CachedUserStore::GetUsers() {
  return inner_->GetUsers();
}

std::expected<User, StoreError> CachedUserStore::InsertUser(const NewUser& user) {
  return inner_->InsertUser(user);  // a new ID: nothing kept under it
}

std::expected<std::string, StoreError> CachedUserStore::Storage(std::string_view id) {
  return inner_->Storage(id);
}

std::expected<bool, StoreError> CachedUserStore::UpdateEmail(std::string_view id,
                                                             std::string_view email) {
  return changing(id, [&] { return inner_->UpdateEmail(id, email); });
}

std::expected<void, StoreError> CachedUserStore::UpdateMfaSecret(const User& user,
                                                                 std::string_view secret) {
  return changing(user.ID, [&] { return inner_->UpdateMfaSecret(user, secret); });
}

std::expected<std::vector<std::string>, StoreError> CachedUserStore::LockActiveWithRole(
    std::string_view role) {
  return inner_->LockActiveWithRole(role);
}

std::expected<void, StoreError> CachedUserStore::UpdateMfaPendingSecret(const User& user,
                                                                        std::string_view secret) {
  return changing(user.ID, [&] { return inner_->UpdateMfaPendingSecret(user, secret); });
}

std::expected<bool, StoreError> CachedUserStore::ConfirmMfaPendingSecret(
    const User& user, std::string_view pending) {
  return changing(user.ID, [&] { return inner_->ConfirmMfaPendingSecret(user, pending); });
}

std::expected<bool, StoreError> CachedUserStore::UseMfaStep(const User& user, std::int64_t step) {
  return changing(user.ID, [&] { return inner_->UseMfaStep(user, step); });
}

std::expected<bool, StoreError> CachedUserStore::UpdateName(std::string_view id,
                                                            std::string_view name,
                                                            std::string_view lastname) {
  return changing(id, [&] { return inner_->UpdateName(id, name, lastname); });
}

std::expected<bool, StoreError> CachedUserStore::UpdatePassword(std::string_view id,
                                                                std::string_view password) {
  return changing(id, [&] { return inner_->UpdatePassword(id, password); });
}

std::expected<std::string, StoreError> CachedUserStore::UpdatePhoto(std::string_view id,
                                                                    std::string_view name) {
  return changing(id, [&] { return inner_->UpdatePhoto(id, name); });
}

std::expected<bool, StoreError> CachedUserStore::UpdateTimezone(std::string_view id,
                                                                std::string_view timezoneJson) {
  return changing(id, [&] { return inner_->UpdateTimezone(id, timezoneJson); });
}

}  // namespace orvalis
