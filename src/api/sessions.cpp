// The signed-in user's account and sessions: the session answer of "/api/auth/session", the
// sessions list and remote sign-out under "/api/users/sessions".
#include "api/api.h"
#include "api/handlers.h"
#include "app/auth.h"

namespace orvalis {
API::Response API::getSession(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) {
    return std::move(user.error());
  }
  // The user record is written with ToJsonText, as in the search route.
  return JsonTextResponse(ToJsonText(*user));
}

API::Response API::getSessions(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) {
    return std::move(user.error());
  }
  // The request's own auth cookie, which may be absent, is passed along with the user.
  auto sessions = GetMySessions(app, *user, r.Cookie(kAuthCookie));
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
  // The path variable "key" names the session to end. It is read before the user is found.
  const std::string handle(r.Var("key"));
  auto user = CurrentUser(app, r);
  if (!user) {
    return std::move(user.error());
  }
  if (auto err = LogOutSession(app, *user, handle)) {
    return ErrorResponse(*err);
  }
  return EmptyResponse();
}

}  // namespace orvalis
