// User administration: the list of accounts, invitations with their registration link, edits,
// deactivation (which ends the account's sessions), an administrator's password link for an
// account, and the password policy.
#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "app/auth.h"
#include "app/errors.h"
#include "app/notifications.h"
#include "app/pools.h"
#include "app/users.h"
#include "store/auth_store.h"
#include "store/password_reset_store.h"
#include "store/user_store.h"
#include "utils/paths.h"
#include "utils/lower_case.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

// The exact role string that activeAdmin and anotherAdmin test; EditUser runs the
// last-administrator check only when the new role differs from it.
constexpr std::string_view kAdminRole = "system_admin";
const AppError kInvalidUsername{"Username must be a single plain name", 400};
// What lastAdminOr turns the transactions' sentinel error into, so the caller gets this 400 and
// not a generic store failure.
const AppError kLastAdmin{"The last active system administrator cannot be demoted or deactivated",
                          400};

// An account counts only with this exact role and a DeactivatedAt of 0; a deactivated
// administrator carries a nonzero timestamp there and is not counted.
bool activeAdmin(const User& u) { return u.Role == kAdminRole && u.DeactivatedAt == 0; }

// Whether another active administrator than `account` stands. Run inside the transaction of
// the change: the locking read makes two such changes at once (from any server process) wait
// for each other, so they cannot each see the other one still standing.
std::expected<bool, StoreError> anotherAdmin(UserStore& users, const User& account) {
  // The list holds the IDs of active accounts with the role, and the result is true when any of
  // them is not `account`. Example: admins {"a"} with account "a" gives false; {"a","b"} gives
  // true.
  auto admins = users.LockActiveWithRole(kAdminRole);
  if (!admins) return std::unexpected(admins.error());
  return std::any_of(admins->begin(), admins->end(),
                     [&](const std::string& id) { return id != account.ID; });
}

// The error a transaction ends with when it would take away the last active administrator.
constexpr std::string_view kLastAdminDetail = "users: the last active administrator";

// EditUser and DeactivateUser end their transactions with an Invalid error carrying
// kLastAdminDetail; only that exact kind and detail pair becomes kLastAdmin. Any other error,
// including an Invalid with another detail, goes through FromStore with the caller's fallback.
AppError lastAdminOr(const StoreError& e, const AppError& otherwise) {
  if (e.kind == StoreError::Kind::Invalid && e.detail == kLastAdminDetail) return kLastAdmin;
  return FromStore(e, otherwise);
}

// Stores a new link for the account and starts its mail (`invitation` or the reset mail).
std::optional<AppError> sendAccountLink(App& app, const User& account, bool invitation);

// Returned when the password pool refuses the work because its queue is full, not when hashing
// itself fails.
const AppError kPasswordsBusy{"Service unavailable", 503};
const AppError kLinkNotStored{"Failed to add User", 404};

// 411 is the status every missing required field of CreateUser and EditUser is answered with.
AppError lengthRequired(std::string_view message) {
  return AppError{std::string(message), 411};
}

// The defaults for each setting the config leaves unset; isValidPassword replaces them field by
// field.
struct PasswordPolicy {
  std::int64_t minLength = 8;
  bool upperLower = true, numeric = true, special = true;
};

// Each char is cast to unsigned char first, so bytes above 127 reach the predicate as 128 to 255
// rather than as negative values.
bool hasAny(std::string_view s, auto pred) {
  return std::any_of(s.begin(), s.end(),
                     [&](char c) { return pred(static_cast<unsigned char>(c)); });
}

}  // namespace

bool IsValidUsername(std::string_view username) {
  // The username becomes the account's storage folder: it must be one plain path segment.
  return utils::IsSingleName(username, utils::NameRule::ItemName);
}

// The pool is built on first use from app.Limits. An empty outer result means the pool refused the
// work, which gives 503; an inner error means hashing failed, which gives a server error. The
// double dereference yields the hash.
std::expected<std::string, AppError> hashPassword(App& app, std::string password) {
  auto hashed = app.workGuards->Passwords(app.Limits).Hash(std::move(password));
  if (!hashed) return std::unexpected(kPasswordsBusy);
  if (!*hashed) return std::unexpected(FromFailure(hashed->error(), kServerError));
  return std::move(**hashed);
}

// Only a refusal by the pool is mapped here (503); the check's own outcome is passed on as the
// bool.
std::expected<bool, AppError> checkPassword(App& app, std::string hash, std::string password) {
  auto matched = app.workGuards->Passwords(app.Limits).Check(std::move(hash), std::move(password));
  if (!matched) return std::unexpected(kPasswordsBusy);
  return *matched;
}

namespace {

// The token is drawn before the store is checked. Only its SHA-256 is stored, so a stored row
// alone cannot be turned back into a working link. No mail is queued on any failure.
std::optional<AppError> sendAccountLink(App& app, const User& account, bool invitation) {
  auto token = utils::RandomBytes();
  if (!token) return FromFailure(token.error(), kServerError);
  if (!app.Store.PasswordReset)
    return FromFailure("links: no password reset store", kLinkNotStored);
  if (auto stored = app.Store.PasswordReset->Create(account, utils::HashSha256(*token)); !stored) {
    return FromStore(stored.error(), kLinkNotStored);
  }
  // The token goes only into the mail: it is never logged or answered.
  RunMailTask(app, [&app, account, token = std::move(*token), invitation] {
    if (invitation) {
      SendFinishRegistrationEmail(app, account, token);
    } else {
      SendPasswordResetEmail(app, account, token);
    }
  });
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<User>, AppError> GetUsers(App& app) {
  if (!app.Store.User) return std::unexpected(FromFailure("users: no users store", kNotFound));
  auto users = app.Store.User->GetUsers();
  if (!users) return std::unexpected(FromStore(users.error(), kNotFound));
  return std::move(*users);
}

std::expected<User, AppError> CreateUser(App& app, NewUser in) {
  if (in.Email.empty()) return std::unexpected(lengthRequired("Email is required"));
  in.Email = utils::LowerCase(in.Email);
  // The role from the body is overwritten, so an invitation can never make an administrator.
  in.Role = "system_user";  // whatever the body asked for
  if (in.Username.empty()) return std::unexpected(lengthRequired("Username is required"));
  if (!IsValidUsername(in.Username)) return std::unexpected(kInvalidUsername);
  if (in.Name.empty()) return std::unexpected(lengthRequired("Name is required"));
  if (in.LastName.empty()) return std::unexpected(lengthRequired("LastName is required"));
  // Nobody ever learns this password: the owner sets one through the registration link.
  auto random = utils::RandomBytes();
  if (!random) return std::unexpected(FromFailure(random.error(), kServerError));
  auto hash = hashPassword(app, std::move(*random));
  if (!hash) return std::unexpected(hash.error());
  in.Password = std::move(*hash);
  // The store's presence is checked only after the costly hash; a missing store still answers 404.
  if (!app.Store.User) return std::unexpected(FromFailure("users: no users store", kNotFound));
  auto created = app.Store.User->InsertUser(in);
  if (!created) return std::unexpected(FromStore(created.error(), "Failed to create user", 404));
  // The photo comes before the link; per its declaration, its failures are only logged and do not
  // stop the invitation.
  CreatePhoto(app, created->ID, in.Name);
  // A failed link returns its error even though the account row and photo already exist.
  if (auto err = sendAccountLink(app, *created, true)) return std::unexpected(*err);
  return std::move(*created);
}

std::expected<std::optional<User>, AppError> EditUser(App& app, UserPatch in) {
  if (in.Email.empty()) return std::unexpected(lengthRequired("Email is required"));
  if (in.Role.empty()) return std::unexpected(lengthRequired("Role is required"));
  if (in.Name.empty()) return std::unexpected(lengthRequired("Name is required"));
  if (in.LastName.empty()) return std::unexpected(lengthRequired("Last name is required"));
  in.Email = utils::LowerCase(in.Email);
  if (!app.Store.User) return std::unexpected(FromFailure("users: no users store", kNotFound));
  UserStore& users = *app.Store.User;
  // The check and the edit share one transaction, so the locking read in anotherAdmin holds until
  // the edit is written.
  auto edited = app.Store.Transaction([&]() -> std::expected<void, StoreError> {
    if (in.Role != kAdminRole) {
      // This runs only when the new role is not the administrator role. An ID that matches no
      // account skips the check, and users.EditUser decides the outcome.
      auto current = users.FindUserByID(in.ID);
      if (!current) return std::unexpected(current.error());
      if (*current && activeAdmin(**current)) {
        auto another = anotherAdmin(users, **current);
        if (!another) return std::unexpected(another.error());
        if (!*another) return std::unexpected(StoreError::Invalid(std::string(kLastAdminDetail)));
      }
    }
    return users.EditUser(in);
  });
  if (!edited) return std::unexpected(lastAdminOr(edited.error(), kNotFound));
  // The account is read back after the transaction; an unknown ID gives an empty optional instead
  // of an error.
  auto user = app.Store.User->FindUserByID(in.ID);
  if (!user) return std::unexpected(FromStore(user.error(), kNotFound));
  return std::move(*user);
}

std::expected<User, AppError> DeactivateUser(App& app, std::string_view id) {
  if (!app.Store.User) return std::unexpected(FromFailure("users: no users store", kNotFound));
  auto found = app.Store.User->FindUserByID(id);
  if (!found) return std::unexpected(FromStore(found.error(), kNotFound));
  if (!*found) return std::unexpected(kNotFound);
  User user = std::move(**found);
  UserStore& users = *app.Store.User;
  // The body may run more than once, so DeactivatedAt is reset from `was` at each start. That way
  // both the administrator check and the toggle see the state read before the transaction.
  const auto was = user.DeactivatedAt;  // a run again after a conflict toggles from the same
  auto toggled = app.Store.Transaction([&]() -> std::expected<void, StoreError> {
    user.DeactivatedAt = was;
    // Only deactivating an active administrator needs another one standing; reactivating
    // (DeactivatedAt nonzero) skips the check.
    if (activeAdmin(user)) {
      auto another = anotherAdmin(users, user);
      if (!another) return std::unexpected(another.error());
      if (!*another) return std::unexpected(StoreError::Invalid(std::string(kLastAdminDetail)));
    }
    auto next = users.DeactivateUser(user.ID, was);
    if (!next) return std::unexpected(next.error());
    // The store returns the new DeactivatedAt, which is copied back so the returned account shows
    // the state just written.
    user.DeactivatedAt = *next;
    return {};
  });
  if (!toggled) return std::unexpected(lastAdminOr(toggled.error(), AppError{"Not found", 500}));
  // Sessions are ended after either direction of the toggle; a failure here is returned even
  // though the toggle is already committed.
  if (auto err = DeleteUserSessions(app, user)) return std::unexpected(*err);
  return user;
}

std::optional<AppError> ResetUserPassword(App& app, const User& admin, std::string_view id) {
  (void)admin;  // the route already checked the role; the link is the account's own
  // One plain 400 answers every failure, including an unknown ID, so the answer does not tell
  // which step failed.
  const AppError failed{"Error", 400};
  if (!app.Store.User) return FromFailure("users: no users store", failed);
  auto found = app.Store.User->FindUserByID(id);
  if (!found) return FromStore(found.error(), failed);
  if (!*found) return failed;
  // false selects the password reset mail instead of the registration mail.
  return sendAccountLink(app, **found, false);
}

std::expected<std::string, AppError> UploadUsersPhoto(App& app, std::string_view id,
                                                      platform::http::MultipartForm& form) {
  if (!app.Store.User) return std::unexpected(FromFailure("users: no users store", kNotFound));
  auto found = app.Store.User->FindUserByID(id);
  if (!found) return std::unexpected(FromStore(found.error(), kNotFound));
  if (!*found) return std::unexpected(kNotFound);
  return replacePhoto(app, **found, form);
}

// The settings are read under a shared lock on every call, so a policy change applies at the next
// check; the lock is released before any test runs.
std::optional<AppError> isValidPassword(App& app, std::string_view password) {
  PasswordPolicy policy;
  {
    std::shared_lock lock(*app.ConfigStore.Mutex);
    const PasswordSettings& s = app.ConfigStore.Config->PasswordSettings;
    policy.minLength = s.PasswordMinLength.value_or(policy.minLength);
    policy.upperLower = s.UpperLowerCharacters.value_or(policy.upperLower);
    policy.numeric = s.NumericCharacters.value_or(policy.numeric);
    policy.special = s.SpecialCharacters.value_or(policy.special);
  }
  auto refuse = [](std::string_view message) { return AppError{std::string(message), 400}; };
  // Length counts bytes, not characters. Example: with the default minimum of 8, "Ab1!" (4 bytes)
  // is refused here before any other rule is tried.
  if (static_cast<std::int64_t>(password.size()) < policy.minLength) {
    return refuse("password is too short");
  }
  // Only the ASCII ranges A–Z and a–z count, so letters outside them satisfy neither half.
  if (policy.upperLower &&
      !(hasAny(password, [](unsigned char c) { return c >= 'A' && c <= 'Z'; }) &&
        hasAny(password, [](unsigned char c) { return c >= 'a' && c <= 'z'; }))) {
    return refuse("password must include uppercase and lowercase characters");
  }
  if (policy.numeric && !hasAny(password, [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    return refuse("password must include numeric characters");
  }
  // Only these characters count as special; a space or "?" does not. Example with the defaults:
  // "Passw0rd" passes length, case and digit, then fails here.
  constexpr std::string_view kSpecial = "!@#$%^&*)(+=._-";
  if (policy.special && !hasAny(password, [&](unsigned char c) {
        return kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
      })) {
    return refuse("password must include special characters");
  }
  return std::nullopt;
}

}  // namespace orvalis
