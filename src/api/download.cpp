#include "api/api.h"
#include "api/handlers.h"

namespace orvalis {

API::Response API::downloadFile(Request&) { return ErrorResponse(501, "Not implemented"); }

}  // namespace orvalis
