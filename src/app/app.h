// The application object: built once at start by NewApp and shared by every request. Every
// application operation of every area is a method of App.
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

#include "app/server.h"
#include "domain/activity.h"
#include "domain/errors.h"
#include "domain/file.h"
#include "domain/file_details.h"
#include "domain/file_metadata.h"
#include "domain/mfa.h"
#include "domain/notification.h"
#include "domain/office.h"
#include "domain/preference.h"
#include "domain/project.h"
#include "domain/project_metadata.h"
#include "domain/session.h"
#include "domain/share.h"
#include "domain/user.h"
#include "config/config.h"
#include "platform/http/multipart.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/websocket.h"
#include "shared/ovlog/ovlog.h"
#include "store/store.h"

namespace orvalis {

class FileBackend;
class ByteReader;  // shared/filestore/byte_stream.h
class Projects;
class PeriodicTask;       // a timer thread of the App (app/upload.cpp)
class NotificationTasks;  // the bounded background pools of notification delivery
std::shared_ptr<NotificationTasks> newNotificationTasks();

// ---- Server limits ----
// Bounds on the work that a client, signed in or not, can make the server do. Set before the
// first request: the pools are built from them on first use.
struct AppLimits {
  std::size_t PasswordThreads = 0;  // bcrypt workers; 0: one per core
  std::size_t PasswordQueue = 0;    // sign-ins that may wait for a worker; 0: twice the workers
  int LoginFailuresPerAddress = 5;  // failed sign-ins to one address before it is locked
  int LoginFailuresPerClient = 20;  // failed sign-ins from one client address before it is
  std::int64_t LoginFailureWindowSeconds = 900;  // failures older than this are forgotten
  std::int64_t LoginLockoutSeconds = 900;        // how long a locked address or client waits
  std::size_t ThumbnailJobs = 2;                  // thumbnails made at the same time
  std::int64_t ThumbnailMaxDecodedBytes = std::int64_t{512} << 20;  // larger: no thumbnail
  std::size_t ShareMaxUsers = 1000;  // distinct recipients of one share request
  long OfficeFetchConnectSeconds = 10;  // the save callback's fetch of the edited document:
  long OfficeFetchSeconds = 600;        // connecting, and the whole of it
};
class WorkGuards;  // app/work_guards.h: the limiters and pools that AppLimits bound
std::shared_ptr<WorkGuards> newWorkGuards();

// ---- Sign-in and sessions ----
// The sign-in body: keys "Email", "Password" and "Token" matched without regard to case.
struct Credentials {
  std::string Email, Password, Token;
};

// ---- Files: creating documents and folders ----
// The body of a new document: keys matched without case.
struct FileCrateRequest {
  std::string DocName;    // the name without extension
  std::string ID;         // the folder to create it in
  std::string Type;       // the MIME type, one of the four templates
  std::string Extension;  // without the dot
};

// ---- Files: what every new item of a folder gets (upload, creation, moves) ----
// The Path of a new item inside `file` (a folder or drive root), created by `user`.
std::string CreateFilePath(const File& file, const User& user);
// Only folders and drive roots hold children.
bool HoldsChildren(const File& f);
// A drive root made by the storage commands: the type of roots and no owner. A record of that
// type with an owner was planted through an old upload and grants nobody anything.
bool IsStorageRoot(const File& f);
// The types the system gives folders and drive roots: a client may not give them to a file.
bool IsReservedItemType(std::string_view type);
// The record of a new file `name` of `type` that `user` makes in `folder` (a folder or drive
// root): a fresh ID, on the folder's node, shared when the folder is.
File NewChildRecord(const File& folder, const User& user, std::string_view name,
                    std::string_view type);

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
  std::shared_ptr<FileBackend> FileStore;  // never set: backends are chosen per storage node
  std::map<std::string, std::shared_ptr<FileBackend>, std::less<>> FileStorageObjects;
  std::shared_ptr<orvalis::Projects> Projects;
  AppLimits Limits;

  // The backend of a storage node. A node missing from the storage configuration is logged
  // (with the caller's place) and answered with `missing`, the answer of the caller's operation.
  std::expected<FileBackend*, AppError> BackendFor(
      std::string_view storageID, const AppError& missing,
      std::source_location where = std::source_location::current());

  // Roles and system permissions.
  bool RolesGrantPermission(const User& user, std::string_view permissionId);
  void doRolePermissionsMigration();

  // Accounts.
  // Draws the new account's initials picture and records it; failures are only logged.
  void CreatePhoto(const std::string& userID, const std::string& firstName);

  // ---- System settings ----
  // Each change is made on a copy of the configuration under the configuration lock, saved
  // with UpdateConfig and swapped in only then: a failed save (500 "Failed to update
  // configuration") leaves the file and the running configuration as they were.
  std::optional<AppError> changeConfig(const std::function<void(ServerConfig&)>& change);
  // A copy of the configuration, read under the lock.
  ServerConfig ConfigSnapshot();
  // Replaces the whole appearance section (absent values take their defaults).
  std::optional<AppError> UpdateAppearances(const AppearanceSettings& in);
  // Stores the picture as the brand image of the kind ("logo", "favicon", "background"), in PNG
  // form; 400 "Bad request" for another kind, 400 "Failed to save image" for a picture that
  // cannot be decoded, is too large decoded or cannot be written.
  std::optional<AppError> SaveCustomBrandImage(std::string_view bytes, std::string_view kind);
  // The file to serve for the kind: the stored image, else the front-end's own; 400 "Bad
  // request" for an unknown kind, 400 "Failed to load image" when it cannot be examined.
  std::expected<std::string, AppError> GetCustomBrandImage(std::string_view kind);
  // Deletes the stored image of the kind; 403 "can't remove default logo" when there is none.
  std::optional<AppError> RemoveAppearanceImage(std::string_view kind);
  // The e-mail section with the password shown as "********".
  EmailSettings GetEmailServer();
  // Replaces the e-mail section; a password of "********" keeps the stored one.
  std::optional<AppError> UpdateEmailServer(const EmailSettings& in);
  // Connects and logs in with the current e-mail section; 500 with the error's text.
  std::expected<bool, AppError> TestEmailServerConnection();
  // Replaces the password policy and, when given, the session length, which must be a whole
  // number of days from 1 to 3650 (400 "Bad request" otherwise, nothing changed).
  std::optional<AppError> UpdateSecuritySettings(const PasswordSettings& password,
                                                 const std::optional<std::string>& sessionLength);
  // The default notification preferences in force: the built-in ones that no stored row
  // overrides, then the stored rows of user "0"; 400 "Bad request".
  std::expected<std::vector<Preference>, AppError> GetPreferences();
  // Stores default notification preferences; every entry must be of user "0" (400 "Invalid
  // user id", nothing written); 400 "Bad request" when a write fails.
  std::optional<AppError> UpdatePreferences(const User& user,
                                            const std::vector<Preference>& preferences);
  // The brand directory joined with the file name, by plain concatenation.
  std::string brandImagePath(std::string_view fileName);

  // ---- Users: administration, own profile and photos, account links, two-factor ----
  // Every account's visible fields; 404 "Not found".
  std::expected<std::vector<User>, AppError> GetUsers();
  // An invited account: role "system_user", a random password nobody knows, the initials
  // picture, and a registration link mailed in the background. 411 for a missing address,
  // username, name or last name; 404 "Failed to create user" when the insert is refused.
  std::expected<User, AppError> CreateUser(NewUser in);
  // Writes address (lower-cased), role, names and quota; the account as read back, none for an
  // ID that matches no account.
  std::expected<std::optional<User>, AppError> EditUser(UserPatch in);
  // Toggles the account's deactivation and ends every session of it either way.
  std::expected<User, AppError> DeactivateUser(std::string_view id);
  // Mails the account a fresh password link; its password stays until the link is used.
  std::optional<AppError> ResetUserPassword(const User& admin, std::string_view id);
  // Another account's picture from the form's value "id" and part "file".
  std::expected<std::string, AppError> UploadUsersPhoto(platform::http::MultipartForm& form);
  // The password policy of the settings, read at every check; 400 with the rule that failed.
  std::optional<AppError> isValidPassword(std::string_view password);

  std::optional<AppError> UpdateName(std::string_view id, std::string_view name,
                                     std::string_view lastname);
  std::optional<AppError> UpdateEmail(std::string_view id, std::string_view email);
  // Checks the old password first, then the policy; other sessions stay signed in.
  std::optional<AppError> UpdatePassword(std::string_view password, std::string_view oldPassword,
                                         const User& user);
  std::optional<AppError> UpdateTimezone(const User& user, std::string_view automaticTimezone,
                                         std::string_view manualTimezone,
                                         std::string_view useAutomaticTimezone,
                                         std::string_view clockDisplay);
  // The user's display settings, and notification switches completed with the defaults.
  std::expected<Preferences, AppError> GetMyPreferences(const User& user);
  // Writes the list when every element is the user's own; 400 "Invalid user id" otherwise.
  std::optional<AppError> UpdateUserPreferences(const User& user,
                                                const std::vector<Preference>& list);
  // Replaces the user's picture with the form part "file"; the new picture name.
  std::expected<std::string, AppError> UploadPhoto(const User& user,
                                                   platform::http::MultipartForm& form);
  // The file of a stored picture name and the type it is served as (an image type, else
  // application/octet-stream); 404 "Not found" for any other name or a missing file.
  std::expected<std::pair<std::string, std::string>, AppError> PhotoFile(std::string_view name);

  // Whether the link token names a live link; 404 "Not found".
  std::optional<AppError> IsValidLink(std::string_view token);
  // Sets the account's password through the link, which is then used up.
  std::optional<AppError> ResetPassword(std::string_view token, std::string_view password);

  // A new authenticator secret for the user, stored at once, with its QR code; 400 "Failed to
  // generate qr code".
  std::expected<Mfa, AppError> GenerateMfa(const User& user);
  // Switches two-factor sign-in on after a valid code of the stored secret; 400 "Failed to
  // enable MFA".
  std::optional<AppError> EnableMfa(const User& user, std::string_view token);
  std::optional<AppError> DisableMfa(const User& user);

  // bcrypt on the password pool; 503 "Service unavailable" when its queue is full.
  std::expected<std::string, AppError> hashPassword(std::string password);
  std::expected<bool, AppError> checkPassword(std::string hash, std::string password);
  // Stores a new link for the account and starts its mail (`invitation` or the reset mail).
  std::optional<AppError> sendAccountLink(const User& account, bool invitation);
  // Puts the form part "file" in place as the account's new picture, then drops the old one.
  std::expected<std::string, AppError> replacePhoto(const User& account,
                                                    platform::http::MultipartForm& form);

  // ---- Sign-in and sessions ----
  // Every refusal of an address, a password or a deactivated account is the same 401 after the
  // same bcrypt work; with two-factor sign-in on, 401 "provide_mfa_token" or "invalid token".
  // Repeated failures for the address or from `client` (the caller's network address) are
  // spaced out and then locked for a while: 429 "Too many requests". 503 "Service unavailable"
  // when too many sign-ins wait for the password check already.
  std::expected<User, AppError> ValidateCredentials(const Credentials& in,
                                                    std::string_view client = {});
  // Creates the session of the user, stores it and sets OVCSRF and OVAUTH on the answer.
  std::optional<AppError> LogIn(const User& user, platform::http::Response& w,
                                const platform::http::Request& r);
  // Stores the session for `days` days and sets OVAUTH; 500 "failed to log in".
  std::optional<AppError> SetCookie(const SessionDetails& session, std::int64_t days,
                                    platform::http::Response& w);
  // The setting SessionLengthInDays as a whole number of days; the error text otherwise.
  std::expected<std::int64_t, std::string> GetSessionLength();
  // The session check (CheckSession, app/session_check.h) as a yes or no: true when admitted,
  // false for a 401 refusal (nothing is ended), the answer otherwise. Requests go through
  // CheckSession itself, which also hands the account on to the handler.
  std::expected<bool, AppError> IsAuthorized(std::string_view key, platform::http::Response& w,
                                             const platform::http::Request& r);
  // Moves the end of the session a full length ahead once a day; whether it did.
  bool ExtendSessionExpiry(SessionDetails& session, platform::http::Response& w,
                           const platform::http::Request& r);
  // Stamps the session's activity (at most once a minute), keeping its lifetime; whether written.
  bool UpdateLastActivity(SessionDetails& session);
  // Whether a request on the session now would write it (a slide or an activity stamp).
  bool SessionWriteDue(const SessionDetails& session);
  // The account the session check handed on, else the one behind the OVAUTH cookie; none when
  // either is gone. 404 without the cookie or when the account cannot be read; 401 for Redis.
  std::expected<std::optional<User>, AppError> GetCurrentUser(const platform::http::Request& r);
  // Sends OVCSRF and then OVAUTH again, empty and expired.
  void DeleteAuthCookies(platform::http::Response& w);
  // Deletes the session record and the cookies; 500 with the store's text.
  std::optional<AppError> LogOut(std::string_view key, platform::http::Response& w);
  // The user's sessions as the user may see them: "key" is the SHA-256 hex of the session key
  // (a handle, not the bearer secret) and "csrf" is kept only for the session `currentKey`.
  std::expected<std::vector<SessionDetails>, AppError> GetMySessions(
      const User& user, const std::optional<std::string>& currentKey);
  // Ends the user's own session whose handle (see GetMySessions) is given; another user's
  // session, or an unknown handle, changes nothing.
  std::optional<AppError> LogOutSession(const User& user, std::string_view handle);
  // Ends every session of the user; stops at the first failed delete.
  std::optional<AppError> DeleteUserSessions(const User& user);

  // ---- Files: the access rule and the browsing views ----
  // The item if the user may reach it: every drive root, the owner's own items, else the items
  // of the user's share rows not expired before today, with the rows' expiry and flags merged.
  // 404 "Failed to get files" when the item cannot be read, 404 "File not found" otherwise.
  std::expected<File, AppError> HasPermission(std::string_view fileID, const User& user);
  // The children of a folder or drive root that the user may see.
  std::expected<std::vector<File>, AppError> GetUserFiles(const User& user, std::string_view id);
  // The items shared with the user by themselves (not the items below a shared folder).
  std::expected<std::vector<File>, AppError> GetSharedFiles(std::string_view userID);
  // The user's 50 most recently modified own and shared items; 404 "Not found".
  std::expected<std::vector<File>, AppError> GetRecents(const User& user);
  // The breadcrumb: the item, its folder, that folder's folder ... while the user may see them.
  std::expected<std::vector<File>, AppError> GetParent(const User& user, std::string_view id);
  // Marks (true) or unmarks the item as a favourite of the user; either is idempotent.
  std::optional<AppError> AddFavourite(const User& user, std::string_view fileID, bool favourite);
  std::expected<std::vector<File>, AppError> GetFavourites(std::string_view userID);
  // The items of one directory location on the storage, limited to those the user owns or
  // holds a current share of.
  std::expected<std::vector<File>, AppError> GetFiles(const User& user, std::string_view path,
                                                      std::string_view storage);
  // The stored record of an item the user may reach, without the listing fields.
  std::expected<File, AppError> GetFileToDownload(const User& user, std::string_view id);
  std::expected<FileDetails, AppError> GetDetails(const User& user, std::string_view fileID);

  // ---- Activity log ----
  // Writes one event; the parameters' keys are written in alphabetical order. A failure is
  // only logged: an event that cannot be written never fails the operation behind it.
  void CreateActivity(std::string_view userID, std::string_view app, std::string_view activityType,
                      std::string_view parentID, std::string_view itemID,
                      const boost::json::object& parameters);
  // The history of an item the user may reach; 404 "Not found" when it cannot be read.
  std::expected<std::vector<Activity>, AppError> GetActivity(const User& user,
                                                             std::string_view fileID);
  // The events of one type of a user ("all": everybody) created strictly inside the window.
  std::expected<std::vector<Activity>, AppError> GetActivityByType(const User& user,
                                                                   std::string_view activityType,
                                                                   std::string_view userID,
                                                                   std::string_view start,
                                                                   std::string_view end);

  // ---- Files: metadata ----
  // Definitions: create (400 "Failed to create metadata"), list (400 "Failed to retrieve
  // metadata"), edit (400 "Failed to edit metadata"), delete with every value attached through
  // it (400 "Failed to delete metadata" when the database refuses; no match is success).
  std::expected<FileMetadata, AppError> CreateFileMetadata(std::string_view name,
                                                           std::string_view metaType,
                                                           const boost::json::value& values);
  std::expected<std::vector<FileMetadata>, AppError> GetFileMetadata();
  std::optional<AppError> EditFileMetadata(std::string_view id, std::string_view name,
                                           std::string_view metaType,
                                           const boost::json::value& values);
  std::optional<AppError> DeleteFileMetadata(std::string_view id);
  // Values on files, for the owner or a holder of a share that allows editing metadata; adding
  // and updating write a "file_meta" activity. `value` of a new entry is JSON text, stored as
  // written.
  std::expected<FileMetadataEntry, AppError> AddMetadataEntryToFile(const User& user,
                                                                    std::string_view id,
                                                                    std::string_view metaid,
                                                                    std::string_view value);
  std::optional<AppError> UpdateFileMetadataEntry(const User& user, std::string_view id,
                                                  const boost::json::value& value);
  // Removing an entry that matches nothing is success; 400 "Failed to remove metadata" when
  // the database refuses.
  std::optional<AppError> RemoveFileMetadataEntry(const User& user, std::string_view fileID,
                                                  std::string_view id);

  // ---- Name search ----
  // The caller's own items whose display name holds the text, then the items shared with the
  // caller by a current share whose name holds it; "%" and "_" in the text are wildcards.
  // 404 "No files found" when the search fails.
  std::expected<std::vector<File>, AppError> SearchName(const User& user, std::string_view text);

  // ---- Sharing with users ----
  // Shares the item (and every item below a folder) with each listed user, checked first; a
  // user listed twice is shared with once, and more than Limits.ShareMaxUsers distinct users
  // are 400 "Bad request". A caller who does not own the item grants at most its own rights. The JSON text
  // {"SharedUsers":[...]} of the recipients added.
  std::expected<std::string, AppError> Share(const User& user, const FileShare& req);
  // Removes the user `ID`'s shares of the item and of the items below it, clearing the shared
  // mark of those that nothing else shares or links.
  std::optional<AppError> Unshare(const User& user, std::string_view fileID, std::string_view ID);
  // The owner changes one recipient's share of the item itself; the recipient's links on the
  // item and below it follow the re-share right.
  std::optional<AppError> UpdateSharePermissions(const User& user, const FileSharePatch& s);

  // ---- Files: creating documents and folders ----
  std::expected<File, AppError> CreateDocument(const User& user, const FileCrateRequest& d);
  std::expected<File, AppError> CreateFolder(const User& user, std::string_view name,
                                             std::string_view id);

  // ---- Files: what every new item of a folder gets ----
  // The quota test: whether fileSize more bytes fit; the error text when it cannot be decided.
  std::expected<bool, std::string> isFreeSpace(const User& user, std::int64_t fileSize);
  // Gives the new child the public links of its folder, each with a fresh token.
  std::expected<void, StoreError> createExternalFile(const File& file);
  // Gives a new child of `folder` (as the access rule returned it for `creator`) the user
  // shares of the folder: every user in `folderUsers` but the creator, and the folder's owner
  // when the creator is someone else. Does nothing for a drive root. The first failed insert.
  std::expected<void, StoreError> inheritFolderShares(const File& folder, const File& child,
                                                      const User& creator,
                                                      const std::vector<User>& folderUsers);

  // The new document gets the user shares of its folder (not a drive root): 400 "failed to
  // create file" when they cannot be read, 400 "Error" when one cannot be written.
  std::expected<void, AppError> shareLikeFolder(const File& folder, const File& created,
                                                const User& user);

  // ---- Files: chunked upload and thumbnails ----
  // The opening request of an upload: a record of size 0 named `name` in the folder `path`,
  // on the folder's node; its ID. 400 "Bad request" for a bad name or a path that is a file,
  // 400 "Failed to start upload" when the record cannot be written.
  std::expected<std::string, AppError> StartUpload(const User& user, std::string_view path,
                                                   std::string_view name, std::string_view type);
  // A part request or the last request of an upload, over the form already parsed from the
  // request; the new file after the last one. `id` must name the caller's own upload in the
  // folder `path` (404 "File not found" otherwise); a part is staged on the folder's node, and
  // the last request composes the parts, checks the size, makes the thumbnail of a picture,
  // gives the file the folder's user shares and logs the upload.
  // Finishes of one upload run one at a time within this process.
  std::expected<std::optional<File>, AppError> UploadFile(const User& user,
                                                          const platform::http::Request& r,
                                                          platform::http::MultipartForm& form);
  // Where the part request `r` of the user may write its file part as it arrives, called for a
  // part that outgrows the form's memory: into the object the upload's earlier parts are joined
  // to, when the node can (BeginPartInPlace) and the request passes the checks UploadFile makes
  // before it stages a part; otherwise the part spools as usual. UploadFile makes them again.
  platform::http::FileTargetChooser UploadPartTargets(const User& user,
                                                      const platform::http::Request& r);
  // Removes the uploads left unfinished for UnfinishedUploadSeconds (the size-0 record and its
  // staged parts; an empty file that was finished keeps its object and stays), and parts staged
  // that long ago whose upload is finished or gone. The number of uploads removed.
  std::size_t SweepUnfinishedUploads();
  // Runs SweepUnfinishedUploads every period until the App goes.
  void StartUploadSweep(std::chrono::milliseconds every = std::chrono::hours(1));
  // How long an upload may stay unfinished before the sweep removes it.
  std::int64_t UnfinishedUploadSeconds = 24 * 3600;

  // A reader of the picture's thumbnail; 400 "failed to load thumbnail".
  std::expected<std::unique_ptr<ByteReader>, AppError> LoadThumbnail(const User& user,
                                                                     std::string_view id);
  // The last request of the upload `id` into `folder`: compose, size check, thumbnail, shares,
  // activity.
  std::expected<std::optional<File>, AppError> finishUpload(const User& user, const File& folder,
                                                            const std::string& id,
                                                            std::int64_t fullSize);
  // Writes "thumbnails/<ID>.jpg" (PNG data, 300 px wide) for the picture of the file on its
  // node; failures and refused pictures are only logged.
  void makeThumbnail(const File& file, FileBackend& backend);

  // ---- Files: moving and renaming ----
  // Moves the user's own items into the folder or drive root `target`: their subtrees take the
  // target's location and node, the target's users get shares of them, and across nodes the
  // bytes (and thumbnails of pictures) are copied before any record is rewritten; the old objects
  // go once the items are through. Every item is checked before anything moves: 403 for an item
  // of someone else, 400 "Bad request" for a target that holds no children or lies inside a
  // moved folder.
  std::optional<AppError> MoveFile(const User& user, const std::vector<std::string>& ids,
                                   std::string_view target);
  // Copies the file's bytes, and the thumbnail of a picture, to the node of targetDir; the
  // error's text, already logged.
  std::expected<void, std::string> moveFile(const File& f, const File& targetDir);
  // Copies "thumbnails/<ID>.jpg" of the file to the node of targetDir; the error's text.
  std::expected<void, std::string> copyThumbnailImageToDisk(const File& f, const File& targetDir);
  // Renames an item the user may reach (drive roots excepted) with its subtree's locations.
  std::optional<AppError> RenameFile(const User& user, std::string_view id,
                                     std::string_view newName);

  // ---- Files: trash, restore and permanent delete ----
  // Puts the user's own listed items in the trash and ends the user's shares of the listed items
  // shared with them. 404 "Not found" when none of the IDs names either.
  std::optional<AppError> TrashFile(const User& user, const std::vector<std::string>& IDS);
  // Brings back the listed items the user trashed directly; activity and notifications only
  // for those.
  std::optional<AppError> RestoreFile(const User& user, const std::vector<std::string>& id);
  // The items the user trashed directly; 404 "Not found".
  std::expected<std::vector<File>, AppError> GetDeleted(const User& user);
  // Deletes the user's own listed items for good (a folder with everything below it, after the
  // files of other owners inside it were moved to a "<date>-unshared" folder of theirs) and ends
  // the user's shares of the others.
  std::optional<AppError> DeleteFile(const User& user, const std::vector<std::string>& id);
  // The record, its trash and share rows and, for a file, its bytes on the node.
  std::optional<AppError> permanentlyDeleteFile(const File& file);

  // ---- Files: download and zip archives ----
  // Sets the answer to stream the folder as a zip archive of what the user may see.
  std::optional<AppError> CreateZip(const User& user, std::string_view fileID,
                                    platform::http::Response& rw);
  // Answers the request with the file's bytes from its node (or the node's redirect to them);
  // `disposition` is the Content-Disposition already set on `w`. 500 "failed to serve file".
  std::optional<AppError> ServeFile(const File& file, std::string_view disposition,
                                    const platform::http::Request& r, platform::http::Response& w);

  // ---- Public links, their anonymous access and the public upload ----
  // Links the item (and, for a folder, every item below it, in the same tree) for the user, who
  // must own it or hold its re-share right. A protected link needs a password (400 "Failed to
  // set password"). The top link as its owner sees it.
  std::expected<SharedLinks, AppError> LinkShare(const User& user, Request req);
  // Changes the whole tree of the owner's link `l.Token`; anyone else, or an unknown token, gets
  // 403 "You have no permission to update this link". An empty password keeps the stored hash,
  // unless protection is being turned on (400 "Failed to set password").
  std::optional<AppError> UpdateLink(const User& user, LinkUpdate l);
  // Removes the whole tree of the owner's link and clears the shared mark of its items that
  // nothing else shares or links; anyone else gets 403.
  std::optional<AppError> DeleteLink(const User& user, std::string_view token);

  // The active link of the token, none when no active link has it; 403 "Forbidden" when the
  // lookup fails.
  std::expected<std::optional<ExternalShare>, AppError> FindPublicLink(std::string_view token);
  // Whether the pass under `val` opens the link: an authorized pass of its tree made with the
  // tree's current hash. A link without protection replaces any other pass with a new one for
  // its tree (the cookie goes on `w`). None when no pass is stored under `val` any more.
  std::expected<std::optional<bool>, AppError> IsPasswordValid(std::string_view val,
                                                               const ExternalShare& link,
                                                               platform::http::Response& w);
  // Stores the pass for one day under a new random key and sets the cookie "password" naming it;
  // 500 with the store's text.
  std::optional<AppError> SetPublicSharePass(const PublicSharePass& p,
                                             platform::http::Response& w);
  // The link password given on any link of a tree: an authorized pass for the tree. 404 "Not
  // found" for a token of no active link, 401 "Not authorized" for a wrong password.
  std::optional<AppError> SetPassword(std::string_view ID, std::string_view password,
                                      platform::http::Response& w);
  // What a visitor sees of the link's item; a folder lists its direct children's links.
  std::expected<PublicFile, AppError> GetLink(const ExternalShare& link);
  // The file to serve through a link with the download right, reported to its owner.
  std::expected<File, AppError> DownloadPublicFile(const ExternalShare& link);
  // A reader of the linked picture's thumbnail; 404 "Not Found" once the link has expired.
  std::expected<std::unique_ptr<ByteReader>, AppError> PublicThumbnail(const ExternalShare& link);
  // The linked item while the link has not expired (404 "Not Found"); 404 "Not found" when the
  // item cannot be read.
  std::expected<File, AppError> GetSharedFileFromPublicToken(const ExternalShare& link);
  // The opening request of a public upload into the linked folder: a record of size 0 owned by
  // the folder's owner; its ID.
  std::expected<std::string, AppError> StartPublicUpload(const ExternalShare& link,
                                                         std::string_view name,
                                                         std::string_view type);
  // A part request or the last request of a public upload, over the parsed form; only a pending
  // upload of the linked folder is accepted. The new file as the visitor sees it after the last
  // request, with a link of its own in the tree.
  std::expected<std::optional<PublicFile>, AppError> PublicUpload(
      const ExternalShare& link, const platform::http::Request& r,
      platform::http::MultipartForm& form);

  // ---- Document editing through the document server ----
  // The editor configuration of a file the user may reach, recorded under its document key;
  // 400 "Failed to get file configuration" when it cannot be built or signed (no secret set),
  // 400 "Bad request" when it cannot be recorded.
  std::expected<Config, AppError> GetConfig(const User& user, std::string_view fileID);
  // The view-only configuration of a link's item for its visitor; 404 "Not Found" once the
  // link has expired.
  std::expected<Config, AppError> GetPublicConfig(const ExternalShare& link);
  std::expected<Config, std::string> createConfig(const File& file, const User& user);
  std::expected<Config, std::string> createPublicConfig(const File& file,
                                                        const ExternalShare& link);
  // What both configurations share: types, key, title and the callback addresses.
  Config baseConfig(const File& file);
  // The configuration's claims signed with the secret; empty (and logged) when that fails.
  std::string createJwt(const Config& config);
  bool OfficeEnabled();
  // The editor script's address below the document server's Host.
  std::string OfficeAddress();
  OfficeSettings officeSettings();
  // The claims of the document server's token in an "Authorization" value ("Bearer <token>"),
  // verified with the secret; the reason, safe to log, otherwise.
  std::expected<boost::json::object, std::string> VerifyOfficeToken(
      std::string_view authorization);
  // The save callback of a verified token: with status 2, the edited document at its url
  // replaces the file of its key (only a complete 2xx answer does), the size is recorded, the
  // key forgotten and the editor's "file_update" written. 404 "File not found", 404 "Error
  // downloading changed file", 507 "No space left", 500 "Error".
  std::optional<AppError> SaveFile(const boost::json::object& claims);
  // The file the document server may fetch: a token that is no editor configuration (401
  // otherwise) and a file open in the editor (404 "File not found" otherwise).
  std::expected<File, AppError> OfficeDownload(std::string_view fileID,
                                               const boost::json::object& claims);
  // Answers with the file's bytes from its node (never a redirect); 500 "failed to serve file".
  std::optional<AppError> StreamOfficeFile(const File& file, const platform::http::Request& r,
                                           platform::http::Response& w);

  // ---- Notifications: records, routing by preference, the websocket hub, e-mail ----
  // Writes one notification per user holding a user share of the file, the creator excepted
  // ("file_public_download": one to the creator), and starts the delivery of each on a
  // background task. Failures are only logged; it never waits for delivery.
  void CreateNotification(std::string_view fileID, const User& creator, std::string_view message,
                          std::string_view app, std::string_view notificationType);
  // Routes one stored notification by the receiver's preferences: pushed to the receiver's open
  // websockets and mailed where the switches of its type are "true". Runs on the caller's thread.
  void notifyUser(const User& user, const NotificationMessage& record);
  // notifyUser on a background task; waits while the delivery queue is full.
  void StartNotifyUser(User user, NotificationMessage record);
  // The receiver's notifications of the last 7 days; 400 "Failed to get notifications".
  std::expected<std::vector<NotificationMessage>, AppError> GetUserNotifications(
      std::string_view receiverID);
  // Marks the user's listed notifications read when status is true; 400 "Bad request".
  std::optional<AppError> ReadNotification(bool status, const std::vector<std::string>& ids,
                                           std::string_view user);
  // Deletes the user's notification; 400 "Bad request".
  std::optional<AppError> DeleteNotification(std::string_view id, std::string_view user);
  // Hands the record as JSON to the hub for the user's connections; the error text or none.
  std::optional<std::string> sendPushNotifications(const User& user,
                                                   const NotificationMessage& record);
  // Mails the record (generateEmail); its failure is logged and never reported.
  std::optional<std::string> sendEmailNotification(const User& user,
                                                   const NotificationMessage& record);
  // Registers an upgraded notification websocket of the user, opened in the session
  // `sessionKey`, with the hub and starts its reader and writer. Always succeeds.
  std::optional<AppError> NewWebsocketConnection(platform::http::WebSocket conn, const User& user,
                                                 std::string sessionKey = {});

  // The notification e-mail of one record (with its Subject), unless the receiver's
  // "send_email_notifications" is "never"; marks it sent once the send was attempted. The
  // error text of a step that ended it early.
  std::optional<std::string> generateEmail(const NotificationMessage& record);
  // The invitation and the password-reset mail with the one-time link; failures are logged.
  // They block on SMTP: callers run them on a background task (RunMailTask).
  void SendFinishRegistrationEmail(const User& user, const std::string& token);
  void SendPasswordResetEmail(const User& user, const std::string& token);
  // Runs a mail on the bounded mail pool, waiting while its queue is full; false (and logged)
  // only when the pool is shutting down.
  bool RunMailTask(std::move_only_function<void()> task);
  // The address that opens the notification's item.
  std::string buildLink(const NotificationMessage& record);

  // ---- Projects: folders, projects, members, favourites ----
  // Every rule that names a project first runs the membership test: no membership row is 400
  // "Not a member of this project"; a "viewer" may read but not change.
  std::expected<ProjectMember, AppError> projectMembership(const User& user,
                                                           std::string_view projectID);
  std::expected<ProjectFolder, AppError> CreateProjectFolder(const User& user,
                                                             std::string_view title,
                                                             const FolderProperties& properties);
  // Only the folder's owner may change, list or delete it, or file projects into it.
  std::expected<ProjectFolder, AppError> PatchFolder(const User& user, const ProjectFolderPatch& f,
                                                     std::string_view folderID);
  // Deletes the folder and every project filed in it, for all their members, unannounced.
  std::optional<AppError> DeleteProjectFolder(const User& user, std::string_view folderID);
  std::expected<std::vector<ProjectFolder>, AppError> GetProjectsFolders(const User& user);
  std::expected<ProjectFolder, AppError> GetProjectsInFolders(const User& user,
                                                              std::string_view folderID);
  // The caller's projects that none of the caller's folders holds.
  std::expected<std::vector<Project>, AppError> GetProjectsWithoutFolders(const User& user);
  std::expected<Project, AppError> CreateProject(const User& user, const Project& p,
                                                 std::string_view folderID);
  std::optional<AppError> AddProjectToFavourite(const User& user, std::string_view projectID);
  // The owner deletes the project for everyone (the members are told first); anyone else but
  // a viewer leaves it.
  std::optional<AppError> DeleteProject(const User& user, std::string_view projectID);
  std::expected<Project, AppError> PatchProject(const User& user, std::string_view projectID,
                                                const ProjectPatch& patch);
  std::expected<std::vector<ProjectMember>, AppError> AddMemberToProject(
      const User& user, std::string_view projectID, const std::vector<std::string>& members);
  std::optional<AppError> RemoveMemberFromProject(const User& user, std::string_view projectID,
                                                  std::string_view memberID);
  std::expected<std::vector<Project>, AppError> GetProjects(const User& user);
  // The members as users, in membership order; "system_admin" needs no membership.
  std::expected<std::vector<User>, AppError> GetProjectMembers(const User& user,
                                                               std::string_view projectID);
  std::expected<Project, AppError> GetProjectByID(const User& user, std::string_view projectID);
  std::expected<std::vector<Project>, AppError> GetFavouriteProjects(const User& user);
  std::expected<std::vector<Project>, AppError> GetAllProjects();

  // ---- Projects: tasks ----
  // Patches and file changes of one task run one at a time in this process, so that neither
  // of two at once loses the other's change. Activity and notices follow a change only once it
  // is stored.
  std::expected<Task, AppError> CreateTask(const User& user, const Task& task,
                                           std::string_view projectID);
  std::optional<AppError> TrashTask(const User& user, std::string_view projectID,
                                    std::string_view taskID);
  std::optional<AppError> DeleteTask(const User& user, std::string_view projectID,
                                     std::string_view taskID);
  std::optional<AppError> RestoreTask(const User& user, std::string_view projectID,
                                      std::string_view taskID);
  std::expected<Task, AppError> PatchTask(const User& user, std::string_view projectID,
                                          std::string_view taskID, const TaskPatch& patch);
  // Attaching shares the file with every member through the project's shares; it needs the
  // file's owner or a re-share right (403 "You can't share this file").
  std::optional<AppError> AddTaskFile(const User& user, std::string_view projectID,
                                      std::string_view taskID, std::string_view fileID);
  std::optional<AppError> RemoveTaskFile(const User& user, std::string_view projectID,
                                         std::string_view taskID, std::string_view fileID);
  std::expected<std::vector<Task>, AppError> GetTasks(const User& user,
                                                      std::string_view projectID);
  std::expected<std::vector<Task>, AppError> GetMyTasks(const User& user);
  std::expected<std::vector<Task>, AppError> GetRecentTasks(const User& user);
  std::expected<std::vector<Task>, AppError> GetDeletedTasks(const User& user);
  // Tasks of the projects named (or of the projects filed in the folders named, "folder");
  // none for no IDs.
  std::expected<std::optional<std::vector<Task>>, AppError> GetTasksFromParameters(
      std::string_view searcType, const std::vector<std::string>& ids);
  // The assignee must be an active member of the project.
  std::optional<AppError> AssignTask(const User& user, std::string_view projectID,
                                     std::string_view taskID, std::string_view userID);
  std::optional<AppError> RemoveMemberFromTask(const User& user, std::string_view projectID,
                                               std::string_view taskID);

  // ---- Projects: notifications ----
  // Each writes one record per receiver (app "projects", item the project) and starts its
  // delivery; failures are only logged.
  void CreateProjectNotification(std::string_view projectID, const User& creator,
                                 std::string_view message, std::string_view app,
                                 std::string_view notificationType);
  void SendProjectInviteNotification(const Project& project, const User& creator,
                                     const std::vector<User>& users);
  void NotifyTaskOwnerOrAssignee(std::string_view projectID, const User& user, const Task& task,
                                 std::string_view status, const User& creator,
                                 std::string_view app, std::string_view notificationType);
  void CreateTaskNotification(std::string_view projectID, std::string_view taskID,
                              const User& creator, std::string_view app,
                              std::string_view notificationType);

  // ---- Projects: metadata ----
  // Definitions (administrators, checked by the handlers): create (400 "Failed to create
  // metadata"), edit (400 "Failed to edit metadata", nothing changed when a stored value does
  // not decode), delete with its values (400 "Failed to delete metadata" when the database
  // refuses; no match is success).
  std::expected<ProjectMetadata, AppError> CreateMeta(std::string_view name,
                                                      std::string_view metaType,
                                                      const boost::json::value& values,
                                                      std::string_view app,
                                                      std::string_view projectID);
  std::optional<AppError> EditMeta(std::string_view id, std::string_view name,
                                   std::string_view metaType, const boost::json::value& values,
                                   const std::vector<Fields>& difference);
  std::optional<AppError> DeleteMeta(std::string_view id);
  // The project's definitions for its members; "Global" ones only for administrators (400
  // "Don't have access").
  std::expected<std::vector<ProjectMetadata>, AppError> GetMetaList(std::string_view projectID,
                                                                    const User& user);
  // The project's values: administrators, or members who are no viewers.
  std::expected<std::vector<ProjectMetadataEntry>, AppError> GetSelectedMeta(
      std::string_view projectID, const User& user);
  // Values, by members who are no viewers, that pass CheckMetaValueDuplicate: `value` of
  // AddProjectMeta is JSON text and stored as given, UpdateProjectMeta stores the encoding.
  std::expected<ProjectMetadataEntry, AppError> AddProjectMeta(std::string_view id,
                                                              std::string_view metaid,
                                                              std::string_view value,
                                                              std::string_view projectID,
                                                              const User& user);
  std::optional<AppError> UpdateProjectMeta(std::string_view id, const boost::json::value& value,
                                            std::string_view projectID, const User& user);
  // Whether the JSON text `value` names options of the definition `id` ("Labels", "Dropdown";
  // every other type, and an unknown definition, takes anything); the cause when it cannot tell.
  std::expected<bool, std::string> CheckMetaValueDuplicate(std::string_view id,
                                                           std::string_view value);

  // ---- Statistics ----
  // The dashboard of `app` ("files" or "projects") for the user ID `userID` or "all", its
  // buckets in `user`'s zone; JSON null for another app. Every read of it runs in parallel and a
  // failed one only leaves its figure empty. 400 "Bad request" for an empty or unknown user or a
  // window that is not two decimal integers.
  std::expected<boost::json::value, AppError> GetAnalytics(const User& user, std::string_view app,
                                                           std::string_view time,
                                                           std::string_view userID,
                                                           std::string_view start,
                                                           std::string_view end);
  boost::json::value getProjectAnalytics(const User& user, std::string_view time,
                                         std::string_view id, std::int64_t start,
                                         std::int64_t end);
  // The activity counts of the eight MIME groups; `userID` is not read.
  boost::json::value getFileTypeActivities(std::string_view userID, std::string_view id,
                                           std::int64_t start, std::int64_t end);

  // Built from Limits on first use; its threads touch nothing else of the App.
  std::shared_ptr<WorkGuards> workGuards = newWorkGuards();

  // Declared last of the notification state so that it is destroyed first: its threads use the
  // fields above and are joined before any of them goes.
  std::shared_ptr<NotificationTasks> notificationTasks = newNotificationTasks();
  // The sweep of unfinished uploads, when started; last, so that it stops before anything it
  // uses goes.
  std::shared_ptr<PeriodicTask> uploadSweep;
};

using AppPtr = std::shared_ptr<App>;

// Builds the application object; every failure ends the process (1, or 102 for unreachable
// MySQL/Redis).
AppPtr NewApp();

// ---- Files: chunked upload and thumbnails ----
// How the upload route reads its form: up to 1 MiB of file parts in memory, the rest spooled.
platform::http::MultipartLimits UploadFormLimits();
// Points the server's form spool at the first local storage node's "tmp" directory, so that
// staging a received part there is a rename rather than a copy between file systems.
void UseNodeForFormSpool(App& app);
// What an upload route answers for a body that could not be taken as a form (the parser's error
// logged): 413 "File too big", or 507 "No space left" when spooling it found the disk full.
AppError UploadFormRefusal(std::string_view parseError);

// ---- Public link access ----
// Whether a link with this expiry has expired at `now`: the date counts from 00:00 UTC, so the
// link works until that instant; an empty expiry never ends and one that is no date has ended.
bool LinkExpired(std::string_view expiration, std::int64_t now);

// ---- Users: administration and profile ----
// The ASCII letters of the text in lower case (stored e-mail addresses are lower case).
std::string LowerAscii(std::string s);
// How the photo routes read their form: up to 1 MiB in memory, the rest spooled.
platform::http::MultipartLimits PhotoFormLimits();

// ---- System settings ----
// The file name of a brand image kind ("logo" -> "logo.png"); none for another kind.
std::optional<std::string_view> BrandImageFileName(std::string_view kind);

// ---- Notifications ----
// The display text of a notification type in e-mails ("File share" ... "Notification").
std::string notificationPretty(std::string_view notificationType);
// A time in the server's local zone as "9:5, 2024 March 7" (no leading zeros).
std::string GetDate(std::int64_t unixSeconds);

}  // namespace orvalis
