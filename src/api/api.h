// The HTTP layer object: the receiver of every handler and middleware, and the route tree that
// InitAPI builds once before serving. Each area's init method registers its routes on its
// router and attaches its middleware afterwards.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "platform/http/router.h"

namespace orvalis {

class App;
struct AppError;
struct File;
struct User;

// The protected routers of the areas. They are owned by their parent routers (the root by the
// Server), so these are plain non-owning pointers; WebSocket is never set.
struct Routes {
  platform::http::Router* Root = nullptr;
  platform::http::Router* APIRoot = nullptr;        // "/api"
  platform::http::Router* Files = nullptr;          // "/api/files"
  platform::http::Router* Office = nullptr;         // "/api/office"
  platform::http::Router* Activity = nullptr;       // "/api/activity"
  platform::http::Router* Users = nullptr;          // "/api/users"
  platform::http::Router* Notifications = nullptr;  // "/api/notifications"
  platform::http::Router* Settings = nullptr;       // "/api/settings"
  platform::http::Router* Metadata = nullptr;       // "/api/metadata"
  platform::http::Router* Search = nullptr;         // "/api/search"
  platform::http::Router* PublicLink = nullptr;     // "/api/link"
  platform::http::Router* Auth = nullptr;           // "/api/auth"
  platform::http::Router* WebSocket = nullptr;
  platform::http::Router* PublicSharedFiles = nullptr;  // "/api/public"
  platform::http::Router* Statistics = nullptr;         // "/api/statistics"
  platform::http::Router* Projects = nullptr;           // "/api/projects"
};

class API : public std::enable_shared_from_this<API> {
 public:
  using Request = platform::http::Request;
  using Response = platform::http::Response;
  using HandlerMethod = Response (API::*)(Request&);
  using MiddlewareMethod = Response (API::*)(Request&, const platform::http::Next&);

  explicit API(App& a) : app(a) {}

  App& app;
  Routes BaseRoutes;

  // A route handler or middleware bound to this API; the route keeps the API alive.
  platform::http::Handler handler(HandlerMethod method);
  platform::http::Middleware middleware(MiddlewareMethod method);
  // The Cache-Control and Vary that every answer behind the middleware carries.
  static void cacheRules(MiddlewareMethod method, platform::http::Headers& h);

  void initStatistics();
  void initActivity();
  void initAuth();
  void initFiles();
  void initMetadata();
  void initNotifications();
  void initOffice();
  void initOfficeCallbacks();
  void initPublic();
  void initPublicShare();
  void initSearch();
  void initSettings();
  void initUsers();
  void initProjects();

  // ---- Sign-in and sessions ----
  // The session check of every protected router: 401 "Not authorized" without a live session
  // or account, 403 "CSRF token mismatch" when a request other than GET lacks the session's
  // token in "X-CSRF-TOKEN"; an admitted request slides the session and runs `next`.
  Response RequireSession(Request& r, const platform::http::Next& next);
  // What RequireSession answers from the request alone: 401 "Not authorized" when there is no
  // session cookie or its value cannot be a session key; nothing otherwise.
  static std::optional<Response> refuseWithoutSession(const Request& r);
  // RequireSession's decision on the I/O thread, from reads that do not block it: the user
  // handed on as RequireSession hands it, its 401, or undecided (RequireSession then runs).
  void requireSessionWithoutBlocking(Request& r, platform::http::AdmissionDone done);
  Response login(Request& r);
  Response logout(Request& r);
  Response getSession(Request& r);
  Response getSessions(Request& r);
  Response logOutSession(Request& r);

  // ---- Files: browsing ----
  Response getRecents(Request& r);
  Response addFavourite(Request& r);
  Response getFavourites(Request& r);
  Response getDrive(Request& r);
  Response getShared(Request& r);
  Response getParent(Request& r);
  Response getFiles(Request& r);
  Response getFile(Request& r);
  Response loadFiles(Request& r);
  Response getDetails(Request& r);

  // ---- Activity log ----
  Response getActivity(Request& r);
  Response getActivityByType(Request& r);

  // ---- Sharing with users ----
  Response share(Request& r);
  Response updateSharePermissions(Request& r);
  Response unshare(Request& r);

  // ---- Files: creating documents and folders ----
  Response createFolder(Request& r);
  Response createDocument(Request& r);

  // ---- Files: moving, renaming, trash, restore and permanent delete ----
  Response moveFile(Request& r);
  Response deleteFile(Request& r);
  Response getDeleted(Request& r);
  Response restoreFile(Request& r);
  Response trashFile(Request& r);
  Response renameFile(Request& r);

  // ---- Files: chunked upload and thumbnails ----
  Response uploadFile(Request& r);
  // The upload route's form: large parts may be written into place as they arrive.
  platform::http::BodyRule uploadBody();
  platform::http::BodyRule publicUploadBody();
  Response loadThumbnail(Request& r);

  // ---- Files: download and zip archives ----
  // A file through its node's backend (bytes, ranges, or a redirect to the store), a folder as a
  // zip archive of what the user may see in it.
  Response downloadFile(Request& r);
  // Tells every user who shares the item that `user` downloaded it and writes the
  // "file_download" activity. Failures are only logged: the result is always none.
  std::optional<AppError> createDownloadNotification(const File& file, const User& user);

  // ---- Public links ----
  Response linkShare(Request& r);
  Response updateLink(Request& r);
  Response deleteLink(Request& r);

  // ---- Public link access and the public upload ----
  // The check of every "/api/public" route: the token must name an active link, and the
  // visitor's "password" cookie must name a pass that opens it. A first visit (or one whose
  // pass has expired) gets a new pass: authorized for a link without protection, which then
  // runs, and unauthorized for a protected one, answered 403 "Forbidden". The link goes to the
  // handler in the request's attributes.
  Response PublicSharePass(Request& r, const platform::http::Next& next);
  Response getLink(Request& r);
  Response downloadPublicFile(Request& r);
  Response publicThumbnail(Request& r);
  Response publicUpload(Request& r);
  // POST "/api/auth/password": the link password, without a session.
  Response publicPassword(Request& r);

  // ---- Document editing ----
  // The check of the document server's calls: a Bearer token in "Authorization" signed with
  // the secret by an HMAC method, its time claims holding; 401 "Not authorized" otherwise. The
  // claims go to the handler in the request's attributes.
  Response Office(Request& r, const platform::http::Next& next);
  Response getConfig(Request& r);
  Response isEnabled(Request& r);
  Response getAddress(Request& r);
  Response saveFile(Request& r);
  Response officeDownload(Request& r);
  // GET "/api/public/open/{token}": the view-only configuration for a link's visitor.
  Response openPublicOffice(Request& r);

  // ---- Files: metadata ----
  // The signed-in user when the role field is exactly "system_admin"; else the answer (the
  // lookup's error, 401, or 403 "Forbidden").
  std::expected<User, Response> currentAdmin(Request& r);
  Response createFileMetadata(Request& r);
  Response getFileMetadata(Request& r);
  Response addMetadataEntryToFile(Request& r);
  Response deleteFileMetadata(Request& r);
  Response editFileMetadata(Request& r);
  Response removeFileMetadataEntry(Request& r);
  Response updateFileMetadataEntry(Request& r);

  // ---- Name search ----
  Response searchName(Request& r);

  // ---- System settings ----
  // currentAdmin as a middleware, for routes whose body must not be read for anyone else.
  Response RequireAdmin(Request& r, const platform::http::Next& next);
  Response updateAppearances(Request& r);
  Response uploadBrandImages(Request& r);
  Response removeAppearanceImage(Request& r);
  Response getEmailServer(Request& r);
  Response updateEmailServer(Request& r);
  Response testEmailServerConnection(Request& r);
  Response getSecuritySettings(Request& r);
  Response updateSecuritySettings(Request& r);
  Response getPreferences(Request& r);
  Response updatePreferences(Request& r);
  Response getAppearances(Request& r);
  Response getAppearanceImage(Request& r);
  Response getPasswordPolicy(Request& r);

  // ---- Notifications ----
  Response getUserNotifications(Request& r);
  Response readNotifications(Request& r);
  Response deleteNotification(Request& r);
  // The notification websocket of the signed-in user (same-origin upgrades only).
  Response wsNotifications(Request& r);

  // ---- Users: administration, own profile and photos, account links, two-factor ----
  Response getUsers(Request& r);
  Response createUser(Request& r);
  Response editUser(Request& r);
  Response deactivateUser(Request& r);
  Response resetPassword(Request& r);
  Response uploadUsersPhoto(Request& r);
  Response updateName(Request& r);
  Response updateEmail(Request& r);
  Response updatePassword(Request& r);
  Response uploadPhoto(Request& r);
  // A stored picture by its file name, as an image type with "nosniff"; 404 for anything else.
  Response getPhoto(Request& r);
  Response updateTimezone(Request& r);
  Response getMyPreferences(Request& r);
  Response updateMyPreferences(Request& r);
  Response checkResetLink(Request& r);
  Response setPassword(Request& r);
  Response generateMfa(Request& r);
  Response setMfa(Request& r);

  // ---- Projects and tasks ----
  // The live relay of a project's open pages: members only, upgraded after the membership test.
  Response wsProjects(Request& r);
  Response getProjectsFolders(Request& r);
  Response getMyTasks(Request& r);
  Response getFavouriteProjects(Request& r);
  Response getRecentTasks(Request& r);
  Response getDeletedTasks(Request& r);
  Response getTasksFromParameters(Request& r);
  Response getAllProjects(Request& r);
  Response getProjectMembers(Request& r);
  Response createProjectFolder(Request& r);
  Response getProjectsInFolder(Request& r);
  Response patchFolder(Request& r);
  Response deleteProjectFolder(Request& r);
  Response getProjects(Request& r);
  Response getProjectByID(Request& r);
  Response createProject(Request& r);
  Response addProjectToFavourite(Request& r);
  Response addMemberToProject(Request& r);
  Response removeMemberFromProject(Request& r);
  Response patchProject(Request& r);
  Response deleteProject(Request& r);
  Response getTasks(Request& r);
  Response createTask(Request& r);
  Response trashTask(Request& r);
  Response deleteTask(Request& r);
  Response restoreTask(Request& r);
  Response patchTask(Request& r);
  Response addTaskFile(Request& r);
  Response removeTaskFile(Request& r);
  Response assignTask(Request& r);
  Response removeMemberFromTask(Request& r);

  // ---- Projects: metadata ----
  Response createProjectMetadata(Request& r);
  Response addMeta(Request& r);
  Response deleteMeta(Request& r);
  Response editMeta(Request& r);
  Response updateMeta(Request& r);
  Response getSelectedMeta(Request& r);
  Response getMetaList(Request& r);

  // ---- Statistics ----
  Response getAnalytics(Request& r);

  // The front-end: "frontend/dist/index.html" with "Cache-Control: no-cache", as a static file.
  Response serveIndex(Request& r);
  // "/static/...": the rest of the path below the front-end directory.
  Response serveStatic(Request& r);
};

// Builds the API and every route of the process on the App's root router. Called once, before
// serving.
void InitAPI(App& app);

}  // namespace orvalis
