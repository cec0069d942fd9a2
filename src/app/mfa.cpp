// Two-factor enrolment: a new secret with its QR code, switching the second factor on with a
// first code, and off again. Secrets and codes are never logged.
#include "app/app.h"
#include "app/auth.h"
#include "app/errors.h"
#include "app/users.h"
#include "platform/crypto/base64.h"
#include "shared/mfa/mfa.h"
#include "store/user_store.h"

namespace orvalis {
namespace {

const AppError kGenerateFailed{"Failed to generate qr code", 400};
const AppError kEnableFailed{"Failed to enable MFA", 400};
const AppError kDisableFailed{"Failed to disable MFA", 400};
// A session alone must not be enough to take the factor over: replacing an active secret
// needs the factor switched off first, which takes a current code of that secret.
const AppError kReEnrolmentRefused{
    "Two-factor sign-in is on: switch it off with a current code before enrolling a new secret",
    400};

}  // namespace

std::expected<Mfa, AppError> GenerateMfa(App& app, const User& user) {
  auto made = mfa::GenerateSecret(user.Email);
  if (!made) return std::unexpected(FromFailure(made.error(), kGenerateFailed));
  if (!app.Store.User) return std::unexpected(FromFailure("mfa: no users store", kGenerateFailed));
  if (user.MfaActive) return std::unexpected(kReEnrolmentRefused);
  auto stored = app.Store.User->UpdateMfaSecret(user, made->first);
  if (!stored) return std::unexpected(FromStore(stored.error(), kGenerateFailed));
  return Mfa{std::move(made->first), platform::crypto::Base64(made->second)};
}

std::optional<AppError> EnableMfa(App& app, const User& user, std::string_view token,
                                  std::string_view client) {
  if (!app.Store.User) return FromFailure("mfa: no users store", kEnableFailed);
  // A secret enrolled while the factor was on (kept from before re-enrolment was refused)
  // never replaces the active one.
  if (user.MfaActive && !user.MfaPendingSecret.empty()) return kReEnrolmentRefused;
  if (auto err = CheckSecondFactorCode(app, user, user.MfaSecret, token, client, kEnableFailed)) {
    return err;
  }
  if (auto r = app.Store.User->EnableMfa(user, true); !r)
    return FromStore(r.error(), kEnableFailed);
  return std::nullopt;
}

std::optional<AppError> DisableMfa(App& app, const User& user, std::string_view token,
                                   std::string_view client) {
  if (!app.Store.User) return FromFailure("mfa: no users store", kDisableFailed);
  if (user.MfaActive) {
    if (auto err =
            CheckSecondFactorCode(app, user, user.MfaSecret, token, client, kDisableFailed)) {
      return err;
    }
  }
  if (auto r = app.Store.User->EnableMfa(user, false); !r)
    return FromStore(r.error(), kDisableFailed);
  if (auto r = app.Store.User->UpdateMfaPendingSecret(user, ""); !r)
    return FromStore(r.error(), kDisableFailed);
  return std::nullopt;
}

}  // namespace orvalis
