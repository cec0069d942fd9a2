// The application object: built once at start by NewApp and shared by every request. It holds
// the state (stores, configuration, logger, storage nodes, server, limits, pools) and what
// several areas share: the storage backend of a node, the access rule, roles, and the writing of
// activity and notifications. Each area's operations are free functions taking the App first,
// declared in the area's own header (app/files.h, app/shares.h, ...).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "app/pools.h"
#include "app/server.h"
#include "config/config.h"
#include "domain/errors.h"
#include "domain/file.h"
#include "domain/share.h"
#include "domain/user.h"
#include "shared/ovlog/ovlog.h"
#include "store/store.h"

namespace platform {
class PeriodicTask;  // platform/periodic_task.h
}

namespace orvalis {

class FileBackend;
class Projects;
class Peers;

// ---- Server limits ----
// Bounds on the work that a client, signed in or not, can make the server do. Set before the
// first request: the pools are built from them on first use.
struct AppLimits {
  std::size_t PasswordThreads = 0;  // bcrypt workers; 0: one per core
  std::size_t PasswordQueue = 0;    // sign-ins that may wait for a worker; 0: twice the workers
  int LoginFailuresPerAddress = 5;  // failed sign-ins to one address from one client before
                                    // that pair is locked (all clients together: only paced)
  int LoginFailuresPerClient = 20;  // failed sign-ins from one client address before it is
  std::int64_t LoginFailureWindowSeconds = 900;  // failures older than this are forgotten
  std::int64_t LoginLockoutSeconds = 900;        // how long a locked address or client waits
  std::size_t ThumbnailJobs = 2;                  // thumbnails made at the same time
  std::int64_t ThumbnailMaxDecodedBytes = std::int64_t{512} << 20;  // larger: no thumbnail
  std::size_t ShareMaxUsers = 1000;  // distinct recipients of one share request
  long OfficeFetchConnectSeconds = 10;  // the save callback's fetch of the edited document:
  long OfficeFetchSeconds = 600;        // connecting, and the whole of it
};

// ---- Activity log ----
// The parameters of a file event: {"name": DisplayName, "size": Size as decimal text, "type":
// Type}, without "size" when withSize is false.
boost::json::object FileActivityParameters(const File& file, bool withSize);

class App {
 public:
  orvalis::Server Server;
  ovlog::LoggerPtr Logger;
  orvalis::ConfigStore ConfigStore;
  orvalis::Store Store;
  std::map<std::string, std::shared_ptr<FileBackend>, std::less<>> FileStorageObjects;
  // The projects area's (app/projects.h): the relay of project websockets (app/project_relay.h).
  std::shared_ptr<orvalis::Projects> Projects;
  // The other server processes on the same Redis; set by StartPeers, none in admin commands.
  std::shared_ptr<orvalis::Peers> Peers;
  AppLimits Limits;

  // The upload area's (app/upload.h): how long an upload may stay unfinished before the sweep
  // removes it.
  std::int64_t UnfinishedUploadSeconds = 24 * 3600;
  // How long a multipart upload into an object that no finish is composing may stay open on an
  // S3 node before the sweep aborts it (what a process killed mid-compose leaves).
  std::int64_t IdleMultipartSeconds = 15 * 60;

  // The settings area's (app/settings.h): the version of the stored system settings that
  // ConfigStore.Config runs with; read and written under ConfigStore.Mutex.
  std::int64_t SettingsVersion = 0;

  // The pools (app/pools.h). Built from Limits on first use; its threads touch nothing else of
  // the App.
  std::shared_ptr<WorkGuards> workGuards = NewWorkGuards();

  // Declared last of the notification state so that it is destroyed first: its threads use the
  // fields above and are joined before any of them goes.
  std::shared_ptr<NotificationTasks> notificationTasks = NewNotificationTasks();
  // The upload area's sweep of unfinished uploads (StartUploadSweep), when started; last, so
  // that it stops before anything it uses goes.
  std::shared_ptr<platform::PeriodicTask> uploadSweep;
  // The settings area's reading of the stored system settings (WatchSystemSettings), when
  // started; after the sweep, so that it stops first.
  std::shared_ptr<platform::PeriodicTask> settingsWatch;
};

using AppPtr = std::shared_ptr<App>;

// Builds the application object; every failure ends the process (1, or 102 for unreachable
// MySQL/Redis).
AppPtr NewApp();

// Why the server must not start on its local storage nodes (a node's directory is missing), or
// none. Run before anything writes to the nodes; a node made before the directory markers gets
// one here.
std::optional<std::string> CheckNodeDirectories(const App& app);

// The backend of a storage node. A node missing from the storage configuration is logged
// (with the caller's place) and answered with `missing`, the answer of the caller's operation.
std::expected<FileBackend*, AppError> BackendFor(
    App& app, std::string_view storageID, const AppError& missing,
    std::source_location where = std::source_location::current());

// ---- Roles and system permissions ----
bool RolesGrantPermission(App& app, const User& user, std::string_view permissionId);
void doRolePermissionsMigration(App& app);

// ---- The access rule ----
// The item if the user may reach it: every drive root, the owner's own items, the items below a
// folder the user owns (every right, HeldAbove set), else the items of the user's share rows
// not expired before today, with the rows' expiry and flags merged.
// 404 "Failed to get files" when the item cannot be read, 404 "File not found" otherwise.
// A row made by anyone but the item's owner or the owner of a folder above it holds only while
// its maker holds a live row with re-share on the same item (an active account, at most eight
// hops), and grants at most what he holds there. A trashed item is refused to all but its owner.
std::expected<File, AppError> HasPermission(App& app, std::string_view fileID, const User& user);
// HasPermission for every item below a folder at once (one subtree read, one read of their
// share rows): the items of the subtree the user may reach, each with the rights it would give.
// Writes over a subtree use these, never a copy of the folder's rights.
std::expected<std::vector<File>, AppError> PermissionsBelow(App& app, const User& user,
                                                            const File& folder);
// The listed items that the user may reach now, as HasPermission decides each (one read of
// their share rows), with the rights each gives; the rest left out.
std::expected<std::vector<File>, AppError> KeepReachable(App& app, std::string_view userID,
                                                         std::vector<File> items);
// One live user share row of an item: its recipient, its granter as stored, and what it grants
// now (capped by the granter's own right).
struct LiveGrant {
  std::string UserID;
  std::string Initiator;
  ShareGrant Grant;
};
// The live user share rows of the item, holders' own rows left out (one read of its rows).
std::expected<std::vector<LiveGrant>, StoreError> LiveGrants(App& app, const File& item);
// The recipients of the item's user share rows as the access rule sees them now: each once,
// with the right he holds there (every right for the owner of a folder above), those whose
// rows no longer grant anything left out.
std::expected<std::vector<SharedUsers>, StoreError> LiveRecipients(App& app, const File& item,
                                                                   std::vector<SharedUsers> rows);
// The cap on a right derived from another, when it is written: the flags of both, and the
// earlier expiry ("none" is later than any date, an empty ask takes the source's date).
ShareGrant CapGrant(const ShareGrant& asked, const ShareGrant& source);
// The same against the user's right on an item as HasPermission returned it: the owner and a
// drive root pass the ask through.
ShareGrant CapGrant(const ShareGrant& asked, const File& right, const User& user);
// The rights of an item as HasPermission returned it.
ShareGrant GrantOf(const File& right);

// ---- Activity log ----
// Writes one event; the parameters' keys are written in alphabetical order. A failure is
// only logged: an event that cannot be written never fails the operation behind it.
void CreateActivity(App& app, std::string_view userID, std::string_view appName,
                    std::string_view activityType, std::string_view parentID,
                    std::string_view itemID, const boost::json::object& parameters);

// ---- Notifications ----
// Writes one notification per user holding a user share of the file, the creator excepted
// ("file_public_download": one to the creator), and starts the delivery of each on a
// background task. Failures are only logged; it never waits for delivery.
void CreateNotification(App& app, std::string_view fileID, const User& creator,
                        std::string_view message, std::string_view appName,
                        std::string_view notificationType);

}  // namespace orvalis
