// Name search: POST "/api/search", behind the session check.
#include "api/api.h"
#include "api/handlers.h"
#include "app/search.h"

namespace orvalis {

void API::initSearch() {
  platform::http::Router& search = *BaseRoutes.Search;
  search.Post("", handler(&API::searchName));
  search.Use(middleware(&API::RequireSession));
}

// The body is decoded before the user lookup, so a bad body is refused first. The result goes out
// as text from ToJsonText rather than through JsonResponse.
API::Response API::searchName(Request& r) {
  std::string name;
  if (auto err = DecodeBody(r, [&](FieldReader& f) { f.Text("Name", name); })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto found = SearchName(app, *user, name);
  if (!found) return ErrorResponse(found.error());
  return JsonTextResponse(ToJsonText(*found));
}

}  // namespace orvalis
