// The users area under "/api/users", behind the session check.
#include "api/api.h"

namespace orvalis {

void API::initUsers() {
  BaseRoutes.Users->Get("/sessions", handler(&API::getSessions));
  BaseRoutes.Users->Post("/sessions/{key}/log-out", handler(&API::logOutSession));
  BaseRoutes.Users->Use(middleware(&API::RequireSession));
}

}  // namespace orvalis
