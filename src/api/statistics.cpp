// The statistics dashboards: GET "/api/statistics", behind the session check.
#include "api/api.h"
#include "api/handlers.h"
#include "app/statistics.h"

namespace orvalis {

void API::initStatistics() {
  platform::http::Router& statistics = *BaseRoutes.Statistics;
  statistics.Get("", handler(&API::getAnalytics));
  statistics.Use(middleware(&API::RequireSession));
}

API::Response API::getAnalytics(Request& r) {
  std::string id = r.Query("id");
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // Only administrators see other users' figures, or everybody's.
  if (user->Role != "system_admin") id = user->ID;
  auto dashboard = GetAnalytics(app, *user, r.Query("app"), r.Query("time"), id, r.Query("start"),
                                r.Query("end"));
  if (!dashboard) return ErrorResponse(dashboard.error());
  return JsonResponse(*dashboard);
}

}  // namespace orvalis
