/*
 * Keeps reset and registration tokens in password_resets, one row per token, holding the user's
 * ID. Create writes a row and Get reads it back by token. Delete, Consume and DeleteForUser remove
 * rows; only Consume tells whether a row was there. The created column holds the moment the link
 * stops being valid, not the moment it was written. Get returns that value unchanged and never
 * checks it against the clock.
 */
#include "store/sqlstore/password_reset_store.h"

#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {
namespace {

// 24 * 3600 = 86400, added to utils::Now() when a link is created.
constexpr std::int64_t kLinkLifetimeSeconds = 24 * 3600;

}  // namespace

std::expected<void, StoreError> passwordResetRepository::Create(const User& user,
                                                                std::string_view token) {
  // The fourth value stored as created is Now() + 86400, so a link made at t reads back from Get
  // with 86400 added.
  auto r = Db->Exec("INSERT INTO password_resets (id, user_id, token, created) VALUES (?, ?, ?, ?)",
                    {utils::NewID(), user.ID, token, utils::Now() + kLinkLifetimeSeconds});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, StoreError> passwordResetRepository::Delete(std::string_view token) {
  // A token with no row still succeeds, so Delete cannot tell a used token from an unknown one.
  auto r = Db->Exec("DELETE FROM password_resets WHERE token = ?", {token});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<bool, StoreError> passwordResetRepository::Consume(std::string_view token) {
  auto r = Db->Exec("DELETE FROM password_resets WHERE token = ?", {token});
  if (!r) return std::unexpected(r.error());
  // True only when this call removed the row; a second Consume of the same token finds nothing and
  // returns false.
  return r->affected > 0;
}

// Removes every token of the user at once, whatever their expiry.
std::expected<void, StoreError> passwordResetRepository::DeleteForUser(std::string_view userID) {
  auto r = Db->Exec("DELETE FROM password_resets WHERE user_id = ?", {userID});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<PasswordReset, StoreError> passwordResetRepository::Get(std::string_view token) {
  auto rows =
      Db->Query("SELECT id, user_id, token, created FROM password_resets WHERE token = ?", {token});
  if (!rows) return std::unexpected(rows.error());
  // No row gives NotFound; an expired row is still returned.
  if (rows->empty()) return std::unexpected(StoreError::NotFound("password_resets: no rows"));
  const auto& r = (*rows)[0];
  return PasswordReset{r.Text(0), r.Text(1), r.Text(2), r.Int64(3)};
}

}  // namespace orvalis::sqlstore
