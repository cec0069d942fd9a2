#include "api/api.h"

#include "app/app.h"
#include "platform/http/static_files.h"

namespace orvalis {

namespace {

platform::http::Router* addPrefix(platform::http::Router& parent, std::string_view prefix) {
  // The parent owns the new router; the Routes only point at it.
  return parent.PathPrefix(prefix).get();
}

}  // namespace

platform::http::Handler API::handler(HandlerMethod method) {
  return [self = shared_from_this(), method](Request& r) { return ((*self).*method)(r); };
}

platform::http::Middleware API::middleware(MiddlewareMethod method) {
  // The session check refuses a request without a usable cookie from the request alone, so
  // that refusal needs neither a worker nor a store.
  platform::http::Precheck precheck;
  platform::http::NonBlockingCheck quick;
  if (method == &API::RequireSession) {
    precheck = &API::refuseWithoutSession;
    quick = [self = shared_from_this()](Request& r, platform::http::AdmissionDone done) {
      self->requireSessionWithoutBlocking(r, std::move(done));
    };
  }
  platform::http::Middleware m(
      [self = shared_from_this(), method](Request& r, const platform::http::Next& next) {
        return ((*self).*method)(r, next);
      },
      std::move(precheck), std::move(quick));
  cacheRules(method, m.answerHeaders);
  return m;
}

// What a shared cache in front of us may keep. A signed-in answer is the caller's alone; one
// URL answers each session (and each link pass) differently; the document server's fetch must
// see a save at once. Revalidation (ETag, Last-Modified) still spares the bytes.
void API::cacheRules(MiddlewareMethod method, platform::http::Headers& h) {
  if (method == &API::RequireSession || method == &API::RequireAdmin) {
    h.Set("Cache-Control", "private, no-cache");
    h.Set("Vary", "Cookie");
  } else if (method == &API::PublicSharePass) {
    h.Set("Cache-Control", "no-cache");
    h.Set("Vary", "Cookie");
  } else if (method == &API::Office) {
    h.Set("Cache-Control", "no-cache");
  }
}

API::Response API::serveIndex(Request& r) {
  Response w;
  w.Header().Set("Cache-Control", "no-cache");
  platform::http::ServeFile(r, w, app.Server.FrontendDir + "/index.html");
  return w;
}

API::Response API::serveStatic(Request& r) {
  constexpr std::string_view prefix = "/static";
  std::string rest = r.Path().substr(std::min(r.Path().size(), prefix.size()));
  r.SetPath(std::move(rest));
  return app.Server.FileServer->Serve(r);
}

void InitAPI(App& app) {
  Server& server = app.Server;
  if (!server.Router) {
    server.Router = std::make_shared<platform::http::Router>();
  }
  if (!server.FileServer || server.FileServer->Root() != server.FrontendDir) {
    server.FileServer = std::make_shared<const platform::http::FileServer>(server.FrontendDir);
  }

  auto api = std::make_shared<API>(app);
  Routes& routes = api->BaseRoutes;
  routes.Root = server.Router.get();
  routes.APIRoot = addPrefix(*routes.Root, "/api");
  routes.Files = addPrefix(*routes.APIRoot, "/files");
  routes.Users = addPrefix(*routes.APIRoot, "/users");
  routes.Office = addPrefix(*routes.APIRoot, "/office");
  routes.Activity = addPrefix(*routes.APIRoot, "/activity");
  routes.Notifications = addPrefix(*routes.APIRoot, "/notifications");
  routes.Settings = addPrefix(*routes.APIRoot, "/settings");
  routes.Metadata = addPrefix(*routes.APIRoot, "/metadata");
  routes.Search = addPrefix(*routes.APIRoot, "/search");
  routes.PublicLink = addPrefix(*routes.APIRoot, "/link");
  routes.Auth = addPrefix(*routes.APIRoot, "/auth");
  routes.PublicSharedFiles = addPrefix(*routes.APIRoot, "/public");
  routes.Statistics = addPrefix(*routes.APIRoot, "/statistics");
  routes.Projects = addPrefix(*routes.APIRoot, "/projects");

  api->initStatistics();
  api->initActivity();
  api->initAuth();
  api->initFiles();
  api->initMetadata();
  api->initNotifications();
  api->initOffice();
  api->initOfficeCallbacks();
  api->initPublic();
  api->initPublicShare();
  api->initSearch();
  api->initSettings();
  api->initUsers();
  api->initProjects();

  // The front-end's files never wait on a store: they are served on the I/O threads.
  using platform::http::Runs;
  routes.Root->HandlePrefix("/static", api->handler(&API::serveStatic), {}, Runs::Inline);
  routes.Root->HandleInline("/", api->handler(&API::serveIndex));
  routes.Root->NotFound(api->handler(&API::serveIndex), Runs::Inline);
}

}  // namespace orvalis
