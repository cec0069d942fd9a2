#include "api/api.h"
#include "api/handlers.h"

namespace orvalis {

API::Response API::share(Request&) { return ErrorResponse(501, "Not implemented"); }
API::Response API::updateSharePermissions(Request&) { return ErrorResponse(501, "Not implemented"); }
API::Response API::unshare(Request&) { return ErrorResponse(501, "Not implemented"); }

}  // namespace orvalis
