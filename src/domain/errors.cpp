/*
 * Logs a store failure's detail, then returns only the client message and status.
 */
#include "domain/errors.h"

#include "shared/ovlog/ovlog.h"

namespace orvalis {

AppError FromStore(const StoreError& e, std::string_view clientMessage, int status) {
  ovlog::Error("%s", e.detail);
  return AppError{std::string(clientMessage), status};
}

}  // namespace orvalis
