#include "api/api.h"
#include "api/handlers.h"

namespace orvalis {

API::Response API::createFolder(Request&) { return ErrorResponse(501, "Not implemented"); }
API::Response API::createDocument(Request&) { return ErrorResponse(501, "Not implemented"); }

}  // namespace orvalis
