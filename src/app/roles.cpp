// System permissions through roles, and the start-up repair of the built-in roles.
#include "app/app.h"
#include "store/role_store.h"

namespace orvalis {

// Splits the user's Role field on spaces into role names and loads those roles. It grants only
// when some role lists permissionId exactly. A missing role store or a failed read denies.
bool RolesGrantPermission(App& app, const User& user, std::string_view permissionId) {
  if (!app.Store.Roles) return false;
  auto roles = app.Store.Roles->GetRolesByNames(SplitSpaces(user.Role));
  if (!roles) {
    ovlog::Error("Failed to get roles from database: %s", roles.error().detail);
    return false;
  }
  for (const Role& r : *roles) {
    for (const std::string& p : r.Permissions) {
      if (p == permissionId) return true;
    }
  }
  return false;
}

// Makes each built-in role's permissions match BuiltInRoles(). A stored role of the same name gets
// its permissions overwritten, every copy if the name repeats, and an absent one is saved whole. A
// failed read changes nothing, and a failed save is logged without stopping the rest.
void doRolePermissionsMigration(App& app) {
  if (!app.Store.Roles) return;
  auto stored = app.Store.Roles->GetAll();
  if (!stored) {
    ovlog::Error("%s", stored.error().detail);
    return;
  }
  for (const Role& builtIn : BuiltInRoles()) {
    bool found = false;
    for (const Role& s : *stored) {
      if (s.Name != builtIn.Name) continue;
      found = true;
      Role repaired = s;  // keeps its display name and description
      repaired.Permissions = builtIn.Permissions;
      if (auto saved = app.Store.Roles->Save(repaired); !saved) {
        ovlog::Error("Failed to update role: %s", saved.error().detail);
      }
    }
    if (!found) {
      if (auto saved = app.Store.Roles->Save(builtIn); !saved)
        ovlog::Error("%s", saved.error().detail);
    }
  }
}

}  // namespace orvalis
