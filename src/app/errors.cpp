#include "app/errors.h"

#include "shared/ovlog/ovlog.h"

namespace orvalis {

AppError FromStore(const StoreError& e, std::string_view clientMessage, int status,
                   std::source_location where) {
  return FromFailure(e.detail, AppError{std::string(clientMessage), status}, where);
}

AppError FromStore(const StoreError& e, const AppError& answer, std::source_location where) {
  return FromFailure(e.detail, answer, where);
}

AppError FromFailure(std::string_view cause, const AppError& answer, std::source_location where) {
  ovlog::Error(ovlog::Format("%s", where), cause);
  return answer;
}

}  // namespace orvalis
