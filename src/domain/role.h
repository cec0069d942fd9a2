// System permissions and roles. A user's role field names roles separated by single spaces;
// each role lists the permission ids it grants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvalis {

struct SystemPermission {
  std::string Id, Name, Description, Scope;
};

extern const SystemPermission PermissionCreateFiles;
extern const SystemPermission PermissionDeleteFiles;
extern const SystemPermission PermissionRenameFiles;
extern const SystemPermission PermissionDownloadFiles;
extern const SystemPermission PermissionUploadFiles;
extern const SystemPermission PermissionShareFiles;
extern const SystemPermission PermissionCreateUsers;
extern const SystemPermission PermissionDeleteUsers;

struct Role {
  std::string ID, Name, DisplayName, Description;
  std::vector<std::string> Permissions;
  std::int64_t Created = 0, Updated = 0;
};

// The built-in roles "system_user" and "system_admin" with their permission lists.
std::vector<Role> BuiltInRoles();

// The role field's administrator test: the whole field is exactly "system_admin".
bool IsSystemAdmin(const std::string& roleField);

// Splits at every single space, keeping empty pieces.
std::vector<std::string> SplitSpaces(const std::string& text);
std::string JoinSpaces(const std::vector<std::string>& parts);

}  // namespace orvalis
