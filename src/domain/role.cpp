/*
 * Defines the system permissions, the two built-in roles, the administrator test on a role field,
 * and the splitting and joining of space-separated role names. Each permission's name and
 * description are translation keys built from its id.
 */
#include "domain/role.h"

namespace orvalis {
namespace {

// For the id "create_files", the keys are "authentication.permissions.create_files.name" and
// "authentication.permissions.create_files.description". The scope is "system_scope" for every
// permission.
SystemPermission permission(const std::string& id) {
  return {id, "authentication.permissions." + id + ".name",
          "authentication.permissions." + id + ".description", "system_scope"};
}

}  // namespace

const SystemPermission PermissionCreateFiles = permission("create_files");
const SystemPermission PermissionDeleteFiles = permission("delete_files");
const SystemPermission PermissionRenameFiles = permission("rename_files");
const SystemPermission PermissionDownloadFiles = permission("download_files");
const SystemPermission PermissionUploadFiles = permission("upload_files");
const SystemPermission PermissionShareFiles = permission("share_files");
const SystemPermission PermissionCreateUsers = permission("create_users");
const SystemPermission PermissionDeleteUsers = permission("delete_users");

std::vector<Role> BuiltInRoles() {
  const std::vector<std::string> user = {"create_files",   "delete_files", "rename_files",
                                         "download_files", "upload_files", "share_files"};
  // The admin list is the six user permissions followed by create_users and delete_users, eight in
  // all.
  std::vector<std::string> admin = user;
  admin.push_back("create_users");
  admin.push_back("delete_users");
  // Both roles have an empty ID, and their Created and Updated are zero.
  return {
      Role{"", "system_user", "authentication.roles.global_user.name",
           "authentication.roles.global_user.description", user, 0, 0},
      Role{"", "system_admin", "authentication.roles.global_admin.name",
           "authentication.roles.global_admin.description", admin, 0, 0},
  };
}

// A field naming more than one role, such as "system_user system_admin", fails this test.
bool IsSystemAdmin(const std::string& roleField) { return roleField == "system_admin"; }

std::vector<std::string> SplitSpaces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    // Splitting "a  b" gives "a", "" and "b", and empty text gives one empty piece. JoinSpaces
    // puts the split text back exactly.
    const std::size_t sp = text.find(' ', start);
    out.push_back(text.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return out;
}

std::string JoinSpaces(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

}  // namespace orvalis
