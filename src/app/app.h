// The application object: built once at start by NewApp and shared by every request. Every
// application operation of every area is a method of App.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/server.h"
#include "domain/errors.h"
#include "domain/user.h"
#include "config/config.h"
#include "shared/ovlog/ovlog.h"
#include "store/store.h"

namespace orvalis {

class FileBackend;
class Projects;

class App {
 public:
  orvalis::Server Server;
  ovlog::LoggerPtr Logger;
  orvalis::ConfigStore ConfigStore;
  orvalis::Store Store;
  std::shared_ptr<FileBackend> FileStore;  // never set: backends are chosen per storage node
  std::map<std::string, std::shared_ptr<FileBackend>> FileStorageObjects;
  std::shared_ptr<orvalis::Projects> Projects;

  // Roles and system permissions.
  bool RolesGrantPermission(const User& user, std::string_view permissionId);
  void doRolePermissionsMigration();

  // Accounts.
  // Draws the new account's initials picture and records it; failures are only logged.
  void CreatePhoto(const std::string& userID, const std::string& firstName);

  // Settings.
  std::optional<AppError> UpdateEmailServer(const EmailSettings& in);
};

using AppPtr = std::shared_ptr<App>;

// Builds the application object; every failure ends the process (1, or 102 for unreachable
// MySQL/Redis).
AppPtr NewApp();

}  // namespace orvalis
