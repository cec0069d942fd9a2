#include "api/api.h"
#include "api/handlers.h"

namespace orvalis {

API::Response API::uploadFile(Request&) { return ErrorResponse(501, "Not implemented"); }
API::Response API::loadThumbnail(Request&) { return ErrorResponse(501, "Not implemented"); }

}  // namespace orvalis
