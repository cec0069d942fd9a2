// The signed-in user's account and sessions: the session answer of "/api/auth/session", the
// sessions list and remote sign-out under "/api/users/sessions".
#include "api/api.h"
#include "api/handlers.h"
#include "app/app.h"

namespace orvalis {
namespace {

// The current user, or the answer that ends the handler.
std::expected<User, platform::http::Response> currentUser(App& app,
                                                          const platform::http::Request& r) {
  auto user = app.GetCurrentUser(r);
  if (!user) {
    return std::unexpected(ErrorResponse(user.error()));
  }
  if (!*user) {
    return std::unexpected(ErrorResponse(401, "Not authorized"));
  }
  return std::move(**user);
}

}  // namespace

API::Response API::getSession(Request& r) {
  auto user = currentUser(app, r);
  if (!user) {
    return std::move(user.error());
  }
  return JsonResponse(ToJson(*user));
}

API::Response API::getSessions(Request& r) {
  auto user = currentUser(app, r);
  if (!user) {
    return std::move(user.error());
  }
  auto sessions = app.GetMySessions(*user, r.Cookie("OVAUTH"));
  if (!sessions) {
    return ErrorResponse(sessions.error());
  }
  boost::json::array list;
  list.reserve(sessions->size());
  for (const SessionDetails& s : *sessions) {
    list.emplace_back(s.ToJson());
  }
  return JsonResponse(list);
}

API::Response API::logOutSession(Request& r) {
  const std::string handle(r.Var("key"));
  auto user = currentUser(app, r);
  if (!user) {
    return std::move(user.error());
  }
  if (auto err = app.LogOutSession(*user, handle)) {
    return ErrorResponse(*err);
  }
  return EmptyResponse();
}

}  // namespace orvalis
