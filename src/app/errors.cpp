#include "app/errors.h"

#include "shared/filestore/file_backend.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis {

std::optional<AppError> RequireMayShare(const File& item, const User& user) {
  if (item.HoldsAll(user.ID) || item.AllowReShare) return std::nullopt;
  return AppError{"You can't share this file", 403};
}

namespace {

// A store that could not be reached says nothing of what it holds: where the operation would
// answer a failed read as absent or as the client's fault, the client hears to try again
// instead. A 401 stays: the session check answers it for a session store that failed, and a
// client must not take that for a sign-out. A conflict that outlasted its retries is never the
// client's fault either.
const AppError& answerFor(const StoreError& e, const AppError& answer) {
  if (e.kind == StoreError::Kind::Busy) return kStoreUnavailable;
  const bool clientFault = answer.Status >= 400 && answer.Status < 500 && answer.Status != 401;
  if (e.kind == StoreError::Kind::Unavailable && clientFault) return kStoreUnavailable;
  return answer;
}

}  // namespace

AppError FromStore(const StoreError& e, std::string_view clientMessage, int status,
                   std::source_location where) {
  return FromStore(e, AppError{std::string(clientMessage), status}, where);
}

AppError FromStore(const StoreError& e, const AppError& answer, std::source_location where) {
  return FromFailure(e.detail, answerFor(e, answer), where);
}

AppError FromFailure(std::string_view cause, const AppError& answer, std::source_location where) {
  ovlog::Error(ovlog::Format("%s", where), cause);
  return answer;
}

AppError FromFileError(const FileError& e, const AppError& answer, std::source_location where) {
  return FromFailure(e.text, e.kind == FileError::Kind::NoSpace ? kNoSpaceLeft : answer, where);
}

}  // namespace orvalis
