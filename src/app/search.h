// The name search over the caller's own and shared items.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/file.h"
#include "domain/user.h"

namespace orvalis {

class App;

// The caller's own items whose display name holds the text, then the items shared with the
// caller by a current share whose name holds it; "%" and "_" in the text are wildcards.
// 404 "No files found" when the search fails.
std::expected<std::vector<File>, AppError> SearchName(App& app, const User& user,
                                                      std::string_view text);

}  // namespace orvalis
