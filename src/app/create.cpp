// Creating documents and folders, and what every new child of a folder gets from it: its
// location, the quota test, the folder's user shares and public links.
#include "app/app.h"
#include "utils/utils.h"

namespace orvalis {

namespace {

// Slash-path joining: empty parts dropped, then the whole cleaned; "" when every part is empty.
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? std::string() : utils::CleanPath(joined);
}

}  // namespace

std::string CreateFilePath(const File& file, const User& user) {
  if (file.Type == kDriveType) return joinPath({file.Path, user.Username, file.Name});
  return joinPath({file.Path, file.Name});
}

}  // namespace orvalis
