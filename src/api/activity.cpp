#include "api/api.h"
#include "api/handlers.h"

namespace orvalis {

API::Response API::getActivity(Request&) { return ErrorResponse(501, "Not implemented"); }
API::Response API::getActivityByType(Request&) { return ErrorResponse(501, "Not implemented"); }

}  // namespace orvalis
