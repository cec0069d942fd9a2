// Sign-out and the user's own sessions: the list shown in the profile, remote sign-out of one
// of them, and ending all of them when an account is switched off.
#include "app/app.h"
#include "app/auth.h"
#include "app/errors.h"
#include "app/peers.h"
#include "store/auth_store.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

// Every session record of the user, with its real keys. An account without an ID owns
// nothing: foreign records in the same key space decode with an empty user ID too.
std::expected<std::vector<SessionDetails>, AppError> ownSessions(AuthStore* store,
                                                                 const User& user) {
  if (store == nullptr) {
    return std::unexpected(FromFailure("sessions: no session store", kServerError));
  }
  if (user.ID.empty()) {
    return std::vector<SessionDetails>{};
  }
  auto sessions = store->GetMySessions(user.ID);
  if (!sessions) return std::unexpected(FromStore(sessions.error(), kServerError));
  return std::move(*sessions);
}

// Deletes the session record and closes the websockets opened in it, notification and relay,
// on every server process.
std::optional<AppError> deleteSession(App& app, std::string_view key) {
  if (auto gone = app.Store.Auth->Delete(key); !gone) {
    // A session store that cannot be reached for now (a primary being replaced) is no fault to
    // quote: the client tries again.
    if (gone.error().kind == StoreError::Kind::Unavailable) {
      return FromStore(gone.error(), AppError{"Service unavailable", 503});
    }
    return FromStore(gone.error(), gone.error().detail, 500);
  }
  CloseSessionSockets(app, std::string(key));
  return std::nullopt;
}

}  // namespace

std::optional<AppError> LogOut(App& app, std::string_view key, platform::http::Response& w) {
  if (!app.Store.Auth) return FromFailure("sign-out: no session store", kServerError);
  if (auto err = deleteSession(app, key)) {
    return err;  // the cookies stay: the session still exists
  }
  DeleteAuthCookies(w);
  return std::nullopt;
}

std::expected<std::vector<SessionDetails>, AppError> GetMySessions(
    App& app, const User& user, const std::optional<std::string>& currentKey) {
  auto sessions = ownSessions(app.Store.Auth.get(), user);
  if (!sessions) {
    return std::unexpected(sessions.error());
  }
  // The list goes to the browser: a session key or CSRF token in it would let any script that
  // reads it act as those sessions, so each key becomes its digest and only the caller's own
  // token (which it holds anyway) is shown.
  for (SessionDetails& s : *sessions) {
    if (!currentKey || s.AccessToken != *currentKey) {
      s.CSRF.clear();
    }
    s.AccessToken = utils::HashSha256(s.AccessToken);
  }
  return sessions;
}

std::optional<AppError> LogOutSession(App& app, const User& user, std::string_view handle) {
  auto sessions = ownSessions(app.Store.Auth.get(), user);
  if (!sessions) {
    return sessions.error();
  }
  for (const SessionDetails& s : *sessions) {
    if (utils::HashSha256(s.AccessToken) != handle) {
      continue;
    }
    if (auto err = deleteSession(app, s.AccessToken)) {
      return err;
    }
  }
  return std::nullopt;
}

std::optional<AppError> DeleteOtherSessions(App& app, const User& user, std::string_view keepKey) {
  auto sessions = ownSessions(app.Store.Auth.get(), user);
  if (!sessions) {
    return sessions.error();
  }
  for (const SessionDetails& s : *sessions) {
    if (!keepKey.empty() && s.AccessToken == keepKey) continue;
    if (auto err = deleteSession(app, s.AccessToken)) {
      return err;  // the sessions after this one stay
    }
  }
  return std::nullopt;
}

std::optional<AppError> DeleteUserSessions(App& app, const User& user) {
  return DeleteOtherSessions(app, user, {});
}

}  // namespace orvalis
