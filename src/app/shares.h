// Sharing items with users.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/errors.h"
#include "domain/share.h"
#include "domain/user.h"

namespace orvalis {

class App;

// Shares the item (and every item below a folder that the caller owns or may share on) with
// each listed user, checked first; a user listed twice is shared with once, and more than
// Limits.ShareMaxUsers distinct users are 400 "Bad request". A caller who does not own an item
// grants at most its own rights on that item. The JSON text {"SharedUsers":[...]} of the
// recipients added.
std::expected<std::string, AppError> Share(App& app, const User& user, const FileShare& req);
// Removes the user `ID`'s shares of the item and of the items below it, clearing the shared
// mark of those that nothing else shares or links. A re-sharer removes only the rows he made,
// and gets 403 when the user's share of the item itself was made by someone else.
std::optional<AppError> Unshare(App& app, const User& user, std::string_view fileID,
                                std::string_view ID);
// The owner changes one recipient's share of the item itself; the recipient's links on the
// item and below it follow the re-share right.
std::optional<AppError> UpdateSharePermissions(App& app, const User& user, const FileSharePatch& s);

}  // namespace orvalis
