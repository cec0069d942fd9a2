// The one conversion of a failure into what the client reads, and the answers that several
// operations give, each written once so that every area answers them byte for byte alike.
#pragma once

#include <source_location>
#include <string_view>

#include <optional>

#include "domain/errors.h"
#include "domain/file.h"
#include "domain/user.h"

namespace orvalis {

struct FileError;  // shared/filestore/file_backend.h

inline const AppError kBadRequest{"Bad request", 400};
inline const AppError kNotAuthorized{"Not authorized", 401};
inline const AppError kNotFound{"Not found", 404};
inline const AppError kFileNotFound{"File not found", 404};
inline const AppError kFailedToGetFiles{"Failed to get files", 404};
inline const AppError kFailedToCreateFile{"Failed to create file", 409};
inline const AppError kNoSpaceLeft{"No space left", 507};
// A row (a share, a link) that could not be written.
inline const AppError kInsertFailed{"Error", 400};
inline const AppError kServerError{"Error", 500};
// The database could not be reached, or a write kept losing conflicts: sent with Retry-After.
inline const AppError kStoreUnavailable{"Service unavailable", 503};

// Sharing an item on, with users or by link, is its owner's or a holder of its re-share right's;
// anyone else gets 403 "You can't share this file".
std::optional<AppError> RequireMayShare(const File& item, const User& user);

// Logs the store error's detail at error level, with the caller's place, and returns the fixed
// client-facing error: the detail never reaches the client. A store that could not be reached
// is 503 kStoreUnavailable where the answer would be a 4xx other than 401, and a conflict that
// outlasted its retries (Kind::Busy) is 503 whatever the answer.
AppError FromStore(const StoreError& e, std::string_view clientMessage, int status,
                   std::source_location where = std::source_location::current());
AppError FromStore(const StoreError& e, const AppError& answer,
                   std::source_location where = std::source_location::current());
// The same for a failure that is not a store's (a node, a template, a missing store): the
// cause is logged, the answer returned.
AppError FromFailure(std::string_view cause, const AppError& answer,
                     std::source_location where = std::source_location::current());
// The same for a storage node's failure, except that a full disk or quota is 507 "No space left"
// whatever the operation answers otherwise.
AppError FromFileError(const FileError& e, const AppError& answer,
                       std::source_location where = std::source_location::current());

}  // namespace orvalis
