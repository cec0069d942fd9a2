// The application object: built once at start by NewApp and shared by every request. Every
// application operation of every area is a method of App.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/server.h"
#include "domain/errors.h"
#include "domain/session.h"
#include "domain/user.h"
#include "config/config.h"
#include "shared/ovlog/ovlog.h"
#include "store/store.h"

namespace orvalis {

class FileBackend;
class Projects;

// ---- Sign-in and sessions ----
// The sign-in body: keys "Email", "Password" and "Token" matched without regard to case.
struct Credentials {
  std::string Email, Password, Token;
};

class App {
 public:
  orvalis::Server Server;
  ovlog::LoggerPtr Logger;
  orvalis::ConfigStore ConfigStore;
  orvalis::Store Store;
  std::shared_ptr<FileBackend> FileStore;  // never set: backends are chosen per storage node
  std::map<std::string, std::shared_ptr<FileBackend>> FileStorageObjects;
  std::shared_ptr<orvalis::Projects> Projects;

  // Roles and system permissions.
  bool RolesGrantPermission(const User& user, std::string_view permissionId);
  void doRolePermissionsMigration();

  // Accounts.
  // Draws the new account's initials picture and records it; failures are only logged.
  void CreatePhoto(const std::string& userID, const std::string& firstName);

  // Settings.
  std::optional<AppError> UpdateEmailServer(const EmailSettings& in);

  // ---- Sign-in and sessions ----
  // Every refusal of an address, a password or a deactivated account is the same 401; with
  // two-factor sign-in on, 401 "provide_mfa_token" or "invalid token".
  std::expected<User, AppError> ValidateCredentials(const Credentials& in);
  // Creates the session of the user, stores it and sets OVCSRF and OVAUTH on the answer.
  std::optional<AppError> LogIn(const User& user, platform::http::Response& w,
                                const platform::http::Request& r);
  // Stores the session for `days` days and sets OVAUTH; 500 "failed to log in".
  std::optional<AppError> SetCookie(const SessionDetails& session, std::int64_t days,
                                    platform::http::Response& w);
  // The setting SessionLengthInDays as a whole number of days; the error text otherwise.
  std::expected<std::int64_t, std::string> GetSessionLength();
  // Loads the session under the key and checks the CSRF header (every method but GET); an
  // admitted session slides its expiry (the renewed cookies go on `w`) and stamps its activity.
  // True when the session is authorized and not expired.
  std::expected<bool, AppError> IsAuthorized(std::string_view key, platform::http::Response& w,
                                             const platform::http::Request& r);
  // Moves the end of the session a full length ahead once a day; whether it did.
  bool ExtendSessionExpiry(SessionDetails& session, platform::http::Response& w,
                           const platform::http::Request& r);
  // Stamps the session's last activity, keeping its remaining lifetime; whether it was written.
  bool UpdateLastActivity(SessionDetails& session);
  // The account behind the request's OVAUTH cookie, read fresh; none when the session or the
  // account is gone. 404 "Not found" without the cookie or when the lookup fails.
  std::expected<std::optional<User>, AppError> GetCurrentUser(const platform::http::Request& r);
  // Sends OVCSRF and then OVAUTH again, empty and expired.
  void DeleteAuthCookies(platform::http::Response& w);
  // Deletes the session record and the cookies; 500 with the store's text.
  std::optional<AppError> LogOut(std::string_view key, platform::http::Response& w);
  // The user's sessions as the user may see them: "key" is the SHA-256 hex of the session key
  // (a handle, not the bearer secret) and "csrf" is kept only for the session `currentKey`.
  std::expected<std::vector<SessionDetails>, AppError> GetMySessions(
      const User& user, const std::optional<std::string>& currentKey);
  // Ends the user's own session whose handle (see GetMySessions) is given; another user's
  // session, or an unknown handle, changes nothing.
  std::optional<AppError> LogOutSession(const User& user, std::string_view handle);
  // Ends every session of the user; stops at the first failed delete.
  std::optional<AppError> DeleteUserSessions(const User& user);
};

using AppPtr = std::shared_ptr<App>;

// Builds the application object; every failure ends the process (1, or 102 for unreachable
// MySQL/Redis).
AppPtr NewApp();

}  // namespace orvalis
