// Registration and password-reset links: a link is the SHA-256 digest of its mailed token,
// valid for 24 hours or until it sets a password. Tokens are never logged.
#include "app/app.h"
#include "app/auth.h"
#include "app/errors.h"
#include "app/users.h"
#include "store/password_reset_store.h"
#include "store/user_store.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

struct LiveLink {
  PasswordReset link;
  User account;
};

// The live link of the token with its account: none when the link is unknown, expired or
// cannot be read, or its account is gone or deactivated.
std::optional<LiveLink> liveLink(App& app, std::string_view token) {
  PasswordResetStore* store = app.Store.PasswordReset.get();
  if (store == nullptr || !app.Store.User) return std::nullopt;
  auto link = store->Get(utils::HashSha256(token));
  if (!link) {
    if (link.error().kind != StoreError::Kind::NotFound) ovlog::Error("%s", link.error().detail);
    return std::nullopt;
  }
  if (link->Created < utils::Now()) return std::nullopt;
  auto account = app.Store.User->FindUserByID(link->UserID);
  if (!account) {
    ovlog::Error("%s", account.error().detail);
    return std::nullopt;
  }
  if (!*account || (*account)->DeactivatedAt != 0) return std::nullopt;
  return LiveLink{std::move(*link), std::move(**account)};
}

// Uses the link and sets the password as one change: of two requests with the same link only
// the one whose delete removed it goes on, and every other link of the account goes with it.
std::optional<AppError> consumeAndSet(App& app, const LiveLink& live, const std::string& hash) {
  auto done = app.Store.Transaction([&]() -> std::expected<void, StoreError> {
    auto consumed = app.Store.PasswordReset->Consume(live.link.Token);
    if (!consumed) return std::unexpected(consumed.error());
    if (!*consumed) return std::unexpected(StoreError::NotFound("password_resets: already used"));
    if (auto r = app.Store.User->UpdatePassword(live.account.ID, hash); !r) {
      return std::unexpected(r.error());
    }
    return app.Store.PasswordReset->DeleteForUser(live.account.ID);
  });
  if (!done) {
    if (done.error().kind == StoreError::Kind::NotFound) return kNotFound;
    return FromStore(done.error(), kNotFound);
  }
  return std::nullopt;
}

}  // namespace

std::optional<AppError> IsValidLink(App& app, std::string_view token) {
  if (!liveLink(app, token)) return kNotFound;
  return std::nullopt;
}

std::optional<AppError> ResetPassword(App& app, std::string_view token, std::string_view password) {
  auto live = liveLink(app, token);
  if (!live) return kNotFound;
  if (auto weak = isValidPassword(app, password)) return weak;  // the link stays usable
  auto hash = hashPassword(app, std::string(password));
  if (!hash) return hash.error();
  if (auto err = consumeAndSet(app, *live, *hash)) return err;
  // Whoever held a session of the account before the new password holds none after it.
  return DeleteUserSessions(app, live->account);
}

}  // namespace orvalis
