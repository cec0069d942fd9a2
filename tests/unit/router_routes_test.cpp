// The router's list of its routes: the order they are tried in, sub-routers' routes in their
// place, one entry per method, and how routes for every method and prefix routes show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/router.h"

namespace {

using platform::http::Request;
using platform::http::Response;
using platform::http::Router;

TEST(RouterRoutesTest, ListsEveryRouteInTheOrderItIsTried) {
  const platform::http::Handler ok = [](Request&) { return Response(200); };
  Router root;
  auto api = root.PathPrefix("/api");
  auto files = api->PathPrefix("/files");
  files->Get("/list/{id}", ok);
  files->Handle("/both", ok, {"get", "POST"});
  files->Get("", ok);
  api->PathPrefix("/res/")->Get("/{token}", ok);
  auto empty = api->PathPrefix("/empty");  // a router without routes lists nothing
  api->Post("/after", ok);
  root.HandlePrefix("/static", ok);
  root.HandleInline("/", ok);
  root.NotFound(ok);

  std::vector<std::string> seen;
  root.EachRoute([&](std::string_view method, std::string_view path) {
    seen.push_back(std::string(method) + " " + std::string(path));
  });
  const std::vector<std::string> want = {
      "GET /api/files/list/{id}", "GET /api/files/both", "POST /api/files/both",
      "GET /api/files",           "GET /api/res/{token}", "POST /api/after",
      "* /static/*",              "* /",
  };
  EXPECT_EQ(seen, want);
}

}  // namespace
