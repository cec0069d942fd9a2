// The store interface for registration and password-reset links in the table password_resets.
// Callers pass the SHA-256 digest of a token, never the token.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "domain/errors.h"
#include "domain/password_reset.h"
#include "domain/user.h"

namespace orvalis {

class PasswordResetStore {
 public:
  virtual ~PasswordResetStore() = default;

  // A new link of the user with the digest, valid for 24 hours from now.
  virtual std::expected<void, StoreError> Create(const User& user, std::string_view token) = 0;
  // Removes every link with the digest.
  virtual std::expected<void, StoreError> Delete(std::string_view token) = 0;
  // Removes the link with the digest; whether this call removed it (so of two calls at once
  // only one is told yes).
  virtual std::expected<bool, StoreError> Consume(std::string_view token) = 0;
  // Removes every link of the account.
  virtual std::expected<void, StoreError> DeleteForUser(std::string_view userID) = 0;
  // The link with the digest; NotFound when there is none.
  virtual std::expected<PasswordReset, StoreError> Get(std::string_view token) = 0;
};

using PasswordResetStorePtr = std::shared_ptr<PasswordResetStore>;

}  // namespace orvalis
