// The activity views under "/api/activity", behind the session check.
#include "api/api.h"
#include "api/handlers.h"
#include "app/activity.h"

namespace orvalis {

namespace {

// Returns the error's answer when the read failed; otherwise a JSON array with one ToJson object
// per event, in the order read, so an empty list answers "[]".
platform::http::Response activityAnswer(
    const std::expected<std::vector<Activity>, AppError>& events) {
  if (!events) return ErrorResponse(events.error());
  boost::json::array list;
  list.reserve(events->size());
  for (const Activity& a : *events) list.push_back(ToJson(a));
  return JsonResponse(list);
}

}  // namespace

// Both routes are registered first and the session check is attached after them.
void API::initActivity() {
  platform::http::Router& activity = *BaseRoutes.Activity;
  activity.Get("/file/{id}", handler(&API::getActivity));
  activity.Get("/type/{type}/{id}/{start}/{end}", handler(&API::getActivityByType));
  activity.Use(middleware(&API::RequireSession));
}

API::Response API::getActivity(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return activityAnswer(GetActivity(app, *user, r.Var("id")));
}

API::Response API::getActivityByType(Request& r) {
  // For example, a user with the role "editor" asking for "/type/x/42/a/b" has the query run with
  // their own ID instead of 42.
  std::string id(r.Var("id"));
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // Only administrators see other users' events, or everybody's.
  if (user->Role != "system_admin") id = user->ID;
  return activityAnswer(
      GetActivityByType(app, *user, r.Var("type"), id, r.Var("start"), r.Var("end")));
}

}  // namespace orvalis
