// A one-time registration or password-reset link as stored: only the digest of its token.
#pragma once

#include <cstdint>
#include <string>

namespace orvalis {

struct PasswordReset {
  std::string ID;
  std::string UserID;
  std::string Token;         // SHA-256 hex of the link token; the token itself is never stored
  std::int64_t Created = 0;  // the moment the link stops being valid (not its creation)
};

}  // namespace orvalis
