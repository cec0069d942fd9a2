#include "app/errors.h"

#include "shared/filestore/file_backend.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis {

std::optional<AppError> RequireMayShare(const File& item, const User& user) {
  if (item.HoldsAll(user.ID) || item.AllowReShare) return std::nullopt;
  return AppError{"You can't share this file", 403};
}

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

AppError FromFileError(const FileError& e, const AppError& answer, std::source_location where) {
  return FromFailure(e.text, e.kind == FileError::Kind::NoSpace ? kNoSpaceLeft : answer, where);
}

}  // namespace orvalis
