// The notifications area under "/api/notifications", behind the session check: the caller's
// list, marking as read, deleting, and the notification websocket.
#include "api/api.h"
#include "api/handlers.h"
#include "app/app.h"
#include "app/auth.h"
#include "app/errors.h"
#include "app/notifications.h"
#include "app/user_places.h"
#include "platform/http/websocket.h"

namespace orvalis {

// Each path is bound to one handler method, and RequireSession is registered as this router's
// middleware.
void API::initNotifications() {
  auto* r = BaseRoutes.Notifications;
  r->Handle("/user-notifications", handler(&API::getUserNotifications));
  r->Put("/notifications", handler(&API::readNotifications));
  r->Post("/notifications/{id}", handler(&API::deleteNotification));
  r->Handle("/ws/notifications", handler(&API::wsNotifications));
  r->Use(middleware(&API::RequireSession));
}

// Uses GetCurrentUser directly: a failed lookup answers with its own error, and a lookup that
// finds no user answers 401 "Not authorized"; the list is then fetched by the user's ID alone.
API::Response API::getUserNotifications(Request& r) {
  auto user = GetCurrentUser(app, r);
  if (!user) {
    return ErrorResponse(user.error());
  }
  if (!*user) {
    return ErrorResponse(kNotAuthorized);
  }
  auto list = GetUserNotifications(app, (*user)->ID);
  if (!list) {
    return ErrorResponse(list.error());
  }
  return JsonResponse(ToJson(*list));
}

API::Response API::readNotifications(Request& r) {
  bool read = false;
  std::vector<std::string> ids;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Bool("Read", read);
        f.Texts("ID", ids);
      })) {
    return ErrorResponse(*err);
  }
  auto user = GetCurrentUser(app, r);
  if (!user) {
    return ErrorResponse(user.error());
  }
  if (!*user) {
    return ErrorResponse(kNotAuthorized);
  }
  // The read flag, the IDs and the caller's ID go to ReadNotification together; its error, if any,
  // is the answer, otherwise 200 with no body.
  if (auto err = ReadNotification(app, read, ids, (*user)->ID)) {
    return ErrorResponse(*err);
  }
  return EmptyResponse();
}

API::Response API::deleteNotification(Request& r) {
  auto user = GetCurrentUser(app, r);
  if (!user) {
    return ErrorResponse(user.error());
  }
  if (!*user) {
    return ErrorResponse(kNotAuthorized);
  }
  // The notification ID comes from the {id} path segment, not the body, and is passed together
  // with the caller's ID.
  if (auto err = DeleteNotification(app, r.Var("id"), (*user)->ID)) {
    return ErrorResponse(*err);
  }
  return EmptyResponse();
}

API::Response API::wsNotifications(Request& r) {
  auto user = GetCurrentUser(app, r);
  if (!user) {
    return ErrorResponse(user.error());
  }
  if (!*user) {
    return ErrorResponse(kNotAuthorized);
  }
  platform::http::WebSocketOptions options;
  // Each open websocket holds a connection for good: a user may hold only a few.
  options.keep = TakeWebSocketPlace(app, (*user)->ID);
  // No place left means 503 "Too many connections", which ErrorResponse sends with a Retry-After
  // of 2 seconds.
  if (!options.keep) {
    return ErrorResponse(503, "Too many connections");
  }
  // The closure holds its own values: a pointer to app, the user moved out of the lookup result,
  // and the auth cookie's value or an empty text when there is none, so it refers to nothing local
  // to this handler.
  return platform::http::UpgradeWebSocket(
      r, options,
      [a = &app, u = std::move(**user), key = r.Cookie(kAuthCookie).value_or("")](
          platform::http::WebSocket conn) { NewWebsocketConnection(*a, std::move(conn), u, key); });
}

}  // namespace orvalis
