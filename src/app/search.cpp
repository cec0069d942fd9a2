// Name search: the caller's own items and the items shared with the caller.
#include "app/app.h"
#include "app/errors.h"
#include "app/search.h"
#include "store/file_store.h"

namespace orvalis {

std::expected<std::vector<File>, AppError> SearchName(App& app, const User& user,
                                                      std::string_view text) {
  const AppError none{"No files found", 404};
  if (!app.Store.File) return std::unexpected(none);
  // The text is bound as one parameter inside "%...%": "%" and "_" in it keep their wildcard
  // meaning, as users of the search expect.
  std::string pattern;
  pattern.reserve(text.size() + 2);
  pattern.append("%").append(text).append("%");
  auto found = app.Store.File->FindByName(user.ID, pattern);
  if (!found) return std::unexpected(none);
  // Shared items only while the user may reach them: none in the trash, none whose share has
  // lost its source.
  auto reached = KeepReachable(app, user.ID, std::move(*found));
  if (!reached) return std::unexpected(none);
  return std::move(*reached);
}

}  // namespace orvalis
