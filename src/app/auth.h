// Sign-in and sessions: the password check, the session cookies, the current user, sign-out and
// the list of a user's sessions. The session check of requests is in app/session_check.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/session.h"
#include "domain/share.h"
#include "domain/user.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace orvalis {

class App;

// The cookie that carries the session key.
inline constexpr std::string_view kAuthCookie = "OVAUTH";

// The sign-in body: keys "Email", "Password" and "Token" matched without regard to case.
struct Credentials {
  std::string Email, Password, Token;
};

// Every refusal of an address, a password or a deactivated account is the same 401 after the
// same bcrypt work; with two-factor sign-in on, 401 "provide_mfa_token" or "invalid token".
// Repeated failures for the address or from `client` (the caller's network address) are
// spaced out and then locked for a while: 429 "Too many requests". 503 "Service unavailable"
// when too many sign-ins wait for the password check already.
std::expected<User, AppError> ValidateCredentials(App& app, const Credentials& in,
                                                  std::string_view client = {});
// Checks a code of the account's second factor outside sign-in (enrolment, switching off)
// against `secret`: a wrong code counts in the sign-in throttle of the account's address and
// `client` like one typed at sign-in, and a right one is accepted once. `refusal` for a wrong
// or used code, 429 "Too many requests" while the throttle refuses.
std::optional<AppError> CheckSecondFactorCode(App& app, const User& user, std::string_view secret,
                                              std::string_view token, std::string_view client,
                                              const AppError& refusal);
// Ends every session of the user but `keepKey` (the session key in use, or empty for none).
std::optional<AppError> DeleteOtherSessions(App& app, const User& user, std::string_view keepKey);
// Creates the session of the user, stores it and sets OVCSRF and OVAUTH on the answer.
std::optional<AppError> LogIn(App& app, const User& user, platform::http::Response& w,
                              const platform::http::Request& r);
// The account the session check handed on, else the one behind the OVAUTH cookie; none when
// either is gone. 404 without the cookie or when the account cannot be read; 401 for Redis.
std::expected<std::optional<User>, AppError> GetCurrentUser(App& app,
                                                            const platform::http::Request& r);
// Sends OVCSRF and then OVAUTH again, empty and expired.
void DeleteAuthCookies(platform::http::Response& w);
// Deletes the session record and the cookies; 500 with the store's text.
std::optional<AppError> LogOut(App& app, std::string_view key, platform::http::Response& w);
// The user's sessions as the user may see them: "key" is the SHA-256 hex of the session key
// (a handle, not the bearer secret) and "csrf" is kept only for the session `currentKey`.
std::expected<std::vector<SessionDetails>, AppError> GetMySessions(
    App& app, const User& user, const std::optional<std::string>& currentKey);
// Ends the user's own session whose handle (see GetMySessions) is given; another user's
// session, or an unknown handle, changes nothing.
std::optional<AppError> LogOutSession(App& app, const User& user, std::string_view handle);
// Ends every session of the user; stops at the first failed delete.
std::optional<AppError> DeleteUserSessions(App& app, const User& user);

}  // namespace orvalis
