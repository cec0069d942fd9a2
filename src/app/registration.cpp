// Registration and password-reset links: a link is the SHA-256 digest of its mailed token,
// valid for 24 hours or until it sets a password. Tokens are never logged.
#include "app/app.h"
#include "app/errors.h"
#include "app/users.h"
#include "store/password_reset_store.h"
#include "store/user_store.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

// The live link of the token: none when it is unknown, expired or cannot be read.
std::optional<PasswordReset> liveLink(PasswordResetStore* store, std::string_view token) {
  if (store == nullptr) return std::nullopt;
  auto link = store->Get(utils::HashSha256(token));
  if (!link) {
    if (link.error().kind != StoreError::Kind::NotFound) ovlog::Error("%s", link.error().detail);
    return std::nullopt;
  }
  if (link->Created < utils::Now()) return std::nullopt;
  return std::move(*link);
}

}  // namespace

std::optional<AppError> IsValidLink(App& app, std::string_view token) {
  if (!liveLink(app.Store.PasswordReset.get(), token)) return kNotFound;
  return std::nullopt;
}

std::optional<AppError> ResetPassword(App& app, std::string_view token, std::string_view password) {
  auto link = liveLink(app.Store.PasswordReset.get(), token);
  if (!link) return kNotFound;
  if (auto weak = isValidPassword(app, password)) return weak;  // the link stays usable
  if (!app.Store.User) return FromFailure("links: no users store", kNotFound);
  auto account = app.Store.User->FindUserByID(link->UserID);
  if (!account) return FromStore(account.error(), kNotFound);
  if (!*account) return kNotFound;
  auto hash = hashPassword(app, std::string(password));
  if (!hash) return hash.error();
  if (auto r = app.Store.User->UpdatePassword((*account)->ID, *hash); !r) {
    return FromStore(r.error(), kNotFound);
  }
  if (auto used = app.Store.PasswordReset->Delete(link->Token); !used) {
    ovlog::Error("%s", used.error().detail);  // it stays usable until it expires
  }
  return std::nullopt;
}

}  // namespace orvalis
