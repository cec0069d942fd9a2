// Moving and renaming items, the trash, restore and permanent delete.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/file.h"
#include "domain/user.h"

namespace orvalis {

class App;
struct PendingRemoval;

// ---- Files: moving and renaming ----
// Moves the user's own items into the folder or drive root `target`: their subtrees take the
// target's location and node, the target's users get shares of them, and across nodes the
// bytes (and thumbnails of pictures) are copied before any record is rewritten; the old objects
// go once the items are through. Every item is checked before anything moves: 403 for an item
// of someone else, 400 "Bad request" for a target that holds no children or lies inside a
// moved folder.
std::optional<AppError> MoveFile(App& app, const User& user, const std::vector<std::string>& ids,
                                 std::string_view target);
// Removes the recorded objects that no record names on their node any more (a move or a delete
// died before it removed them) and forgets every one it is done with.
void RemovePendingObjects(App& app, const std::vector<PendingRemoval>& pending);
// Renames an item the user may reach (drive roots excepted) with its subtree's locations.
std::optional<AppError> RenameFile(App& app, const User& user, std::string_view id,
                                   std::string_view newName);

// ---- Files: trash, restore and permanent delete ----
// Puts the user's own listed items in the trash and ends the user's shares of the listed items
// shared with them. 404 "Not found" when none of the IDs names either.
std::optional<AppError> TrashFile(App& app, const User& user, const std::vector<std::string>& IDS);
// Brings back the listed items the user trashed directly; activity and notifications only
// for those. 403 "You have no permission for this file", with everything left in the trash,
// when an item's folder is trashed or no longer writable by the user.
std::optional<AppError> RestoreFile(App& app, const User& user, const std::vector<std::string>& id);
// The items the user trashed directly; 404 "Not found".
std::expected<std::vector<File>, AppError> GetDeleted(App& app, const User& user);
// Deletes the user's own listed items for good (a folder with everything below it, after the
// files of other owners inside it were moved to a "<date>-unshared" folder of theirs) and ends
// the user's shares of the others.
std::optional<AppError> DeleteFile(App& app, const User& user, const std::vector<std::string>& id);

}  // namespace orvalis
