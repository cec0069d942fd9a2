// User administration: the list of accounts, invitations with their registration link, edits,
// deactivation (which ends the account's sessions), an administrator's password link for an
// account, and the password policy.
#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "app/errors.h"
#include "app/work_guards.h"
#include "store/auth_store.h"
#include "store/password_reset_store.h"
#include "store/user_store.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

const AppError kPasswordsBusy{"Service unavailable", 503};
const AppError kLinkNotStored{"Failed to add User", 404};

AppError lengthRequired(std::string_view message) {
  return AppError{std::string(message), 411};
}

struct PasswordPolicy {
  std::int64_t minLength = 8;
  bool upperLower = true, numeric = true, special = true;
};

bool hasAny(std::string_view s, auto pred) {
  return std::any_of(s.begin(), s.end(),
                     [&](char c) { return pred(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string LowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::expected<std::string, AppError> App::hashPassword(std::string password) {
  auto hashed = workGuards->Passwords(Limits).Hash(std::move(password));
  if (!hashed) return std::unexpected(kPasswordsBusy);
  if (!*hashed) return std::unexpected(FromFailure(hashed->error(), kServerError));
  return std::move(**hashed);
}

std::expected<bool, AppError> App::checkPassword(std::string hash, std::string password) {
  auto matched = workGuards->Passwords(Limits).Check(std::move(hash), std::move(password));
  if (!matched) return std::unexpected(kPasswordsBusy);
  return *matched;
}

std::optional<AppError> App::sendAccountLink(const User& account, bool invitation) {
  auto token = utils::RandomBytes();
  if (!token) return FromFailure(token.error(), kServerError);
  if (!Store.PasswordReset) return FromFailure("links: no password reset store", kLinkNotStored);
  if (auto stored = Store.PasswordReset->Create(account, utils::HashSha256(*token)); !stored) {
    return FromStore(stored.error(), kLinkNotStored);
  }
  // The token goes only into the mail: it is never logged or answered.
  RunMailTask([this, account, token = std::move(*token), invitation] {
    if (invitation) {
      SendFinishRegistrationEmail(account, token);
    } else {
      SendPasswordResetEmail(account, token);
    }
  });
  return std::nullopt;
}

std::expected<std::vector<User>, AppError> App::GetUsers() {
  if (!Store.User) return std::unexpected(FromFailure("users: no users store", kNotFound));
  auto users = Store.User->GetUsers();
  if (!users) return std::unexpected(FromStore(users.error(), kNotFound));
  return std::move(*users);
}

std::expected<User, AppError> App::CreateUser(NewUser in) {
  if (in.Email.empty()) return std::unexpected(lengthRequired("Email is required"));
  in.Email = LowerAscii(std::move(in.Email));
  in.Role = "system_user";  // whatever the body asked for
  if (in.Username.empty()) return std::unexpected(lengthRequired("Username is required"));
  if (in.Name.empty()) return std::unexpected(lengthRequired("Name is required"));
  if (in.LastName.empty()) return std::unexpected(lengthRequired("LastName is required"));
  // Nobody ever learns this password: the owner sets one through the registration link.
  auto random = utils::RandomBytes();
  if (!random) return std::unexpected(FromFailure(random.error(), kServerError));
  auto hash = hashPassword(std::move(*random));
  if (!hash) return std::unexpected(hash.error());
  in.Password = std::move(*hash);
  if (!Store.User) return std::unexpected(FromFailure("users: no users store", kNotFound));
  auto created = Store.User->InsertUser(in);
  if (!created) return std::unexpected(FromStore(created.error(), "Failed to create user", 404));
  CreatePhoto(created->ID, in.Name);
  if (auto err = sendAccountLink(*created, true)) return std::unexpected(*err);
  return std::move(*created);
}

std::expected<std::optional<User>, AppError> App::EditUser(UserPatch in) {
  if (in.Email.empty()) return std::unexpected(lengthRequired("Email is required"));
  if (in.Role.empty()) return std::unexpected(lengthRequired("Role is required"));
  if (in.Name.empty()) return std::unexpected(lengthRequired("Name is required"));
  if (in.LastName.empty()) return std::unexpected(lengthRequired("Last name is required"));
  in.Email = LowerAscii(std::move(in.Email));
  if (!Store.User) return std::unexpected(FromFailure("users: no users store", kNotFound));
  if (auto edited = Store.User->EditUser(in); !edited) {
    return std::unexpected(FromStore(edited.error(), kNotFound));
  }
  auto user = Store.User->FindUserByID(in.ID);
  if (!user) return std::unexpected(FromStore(user.error(), kNotFound));
  return std::move(*user);
}

std::expected<User, AppError> App::DeactivateUser(std::string_view id) {
  if (!Store.User) return std::unexpected(FromFailure("users: no users store", kNotFound));
  auto found = Store.User->FindUserByID(id);
  if (!found) return std::unexpected(FromStore(found.error(), kNotFound));
  if (!*found) return std::unexpected(kNotFound);
  User user = std::move(**found);
  auto next = Store.User->DeactivateUser(user.ID, user.DeactivatedAt);
  if (!next) return std::unexpected(FromStore(next.error(), "Not found", 500));
  user.DeactivatedAt = *next;
  if (auto err = DeleteUserSessions(user)) return std::unexpected(*err);
  return user;
}

std::optional<AppError> App::ResetUserPassword(const User& admin, std::string_view id) {
  (void)admin;  // the route already checked the role; the link is the account's own
  const AppError failed{"Error", 400};
  if (!Store.User) return FromFailure("users: no users store", failed);
  auto found = Store.User->FindUserByID(id);
  if (!found) return FromStore(found.error(), failed);
  if (!*found) return failed;
  return sendAccountLink(**found, false);
}

std::expected<std::string, AppError> App::UploadUsersPhoto(platform::http::MultipartForm& form) {
  if (!Store.User) return std::unexpected(FromFailure("users: no users store", kNotFound));
  auto found = Store.User->FindUserByID(form.Value("id"));
  if (!found) return std::unexpected(FromStore(found.error(), kNotFound));
  if (!*found) return std::unexpected(kNotFound);
  return replacePhoto(**found, form);
}

std::optional<AppError> App::isValidPassword(std::string_view password) {
  PasswordPolicy policy;
  {
    std::shared_lock lock(*ConfigStore.Mutex);
    const PasswordSettings& s = ConfigStore.Config->PasswordSettings;
    policy.minLength = s.PasswordMinLength.value_or(policy.minLength);
    policy.upperLower = s.UpperLowerCharacters.value_or(policy.upperLower);
    policy.numeric = s.NumericCharacters.value_or(policy.numeric);
    policy.special = s.SpecialCharacters.value_or(policy.special);
  }
  auto refuse = [](std::string_view message) { return AppError{std::string(message), 400}; };
  if (static_cast<std::int64_t>(password.size()) < policy.minLength) {
    return refuse("password is too short");
  }
  if (policy.upperLower &&
      !(hasAny(password, [](unsigned char c) { return c >= 'A' && c <= 'Z'; }) &&
        hasAny(password, [](unsigned char c) { return c >= 'a' && c <= 'z'; }))) {
    return refuse("password must include uppercase and lowercase characters");
  }
  if (policy.numeric && !hasAny(password, [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    return refuse("password must include numeric characters");
  }
  constexpr std::string_view kSpecial = "!@#$%^&*)(+=._-";
  if (policy.special && !hasAny(password, [&](unsigned char c) {
        return kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
      })) {
    return refuse("password must include special characters");
  }
  return std::nullopt;
}

}  // namespace orvalis
