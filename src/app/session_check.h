// The session check of protected requests, and how it hands the signed-in user to the handler
// behind it, so that a request reads its session and its account once.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "domain/errors.h"
#include "domain/user.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace orvalis {

class App;

// Why the session check let a request no further: the answer, and whether the session (or its
// account) is gone, so that the caller ends it and drops its cookies.
struct SessionRefusal {
  AppError Answer;
  bool Gone = false;
};

// The request attribute under which the session check hands the signed-in User on.
inline constexpr std::string_view kSessionUserAttr = "session.user";

// One read of the session under the key and one of its account: the CSRF header is checked
// (every method but GET), then an admitted session slides its expiry (the renewed cookies go on
// `w`) or, failing that, stamps its activity when due, with at most one write. An absent key is
// 401 "Not authorized"; an account that is gone or switched off is 401 with Gone set. A store
// that fails keeps the answer of that step (401 for the session, but 503 "Service unavailable"
// while the session store cannot be reached, which is no sign-out; 404 "Not found" for the
// account; 503 for an account store that could not be reached), is logged, and ends nothing.
std::expected<User, SessionRefusal> CheckSession(App& app, std::string_view key,
                                                 platform::http::Response& w,
                                                 const platform::http::Request& r);

// What the session check found without blocking: the signed-in user, a refusal that needs no
// more than its answer (no session under the key, or one not authorized or expired: 401), or
// nothing sure, when the blocking check must run on a worker: a store that failed or cannot
// read without blocking, a CSRF token that does not match, an account that is gone or switched
// off (its session is ended there), or a write that is due.
struct QuickSessionCheck {
  enum class Outcome { Admitted, Refused, Undecided } outcome = Outcome::Undecided;
  User user;          // Admitted
  AppError answer{};  // Refused
};

// CheckSession's two reads without blocking the I/O thread it runs on, and its decision where
// it needs no write; `done` runs once on that thread, later or at once.
void CheckSessionWithoutBlocking(App& app, std::string_view key,
                                 const platform::http::Request& r,
                                 std::move_only_function<void(QuickSessionCheck)> done);

}  // namespace orvalis
