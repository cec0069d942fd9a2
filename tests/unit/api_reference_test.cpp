// docs/api.md against the routes the server registers: every route has its heading there, in
// the order the router tries them, and no heading names a route that does not exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/api.h"
#include "app/app.h"
#include "support/temp_dir.h"

namespace {

// "### `POST /api/auth/login`" → "POST /api/auth/login"; a route for every method is "ANY".
std::vector<std::string> documentedRoutes(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> out;
  const std::string open = "### `";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(open) && line.ends_with("`")) {
      out.push_back(line.substr(open.size(), line.size() - open.size() - 1));
    }
  }
  return out;
}

std::vector<std::string> registeredRoutes() {
  orvalis::testing::TempDir dir("ov-api-ref");
  orvalis::App app;
  app.ConfigStore.Config->SetDefaults();
  app.Server = orvalis::NewServer();
  app.Server.FrontendDir = dir.str();
  orvalis::InitAPI(app);
  std::vector<std::string> out;
  app.Server.Router->EachRoute([&](std::string_view method, std::string_view path) {
    out.push_back((method == "*" ? std::string("ANY") : std::string(method)) + " " +
                  std::string(path));
  });
  return out;
}

std::string missingFrom(const std::vector<std::string>& from,
                        const std::vector<std::string>& names) {
  const std::set<std::string> have(from.begin(), from.end());
  std::string out;
  for (const auto& n : names) {
    if (!have.contains(n)) out += "  " + n + "\n";
  }
  return out;
}

TEST(ApiReferenceTest, NamesEveryRegisteredRouteInOrderAndNoOther) {
  const auto documented = documentedRoutes(std::string(ORVALIS_SOURCE_DIR) + "/docs/api.md");
  const auto registered = registeredRoutes();
  ASSERT_FALSE(registered.empty());
  EXPECT_EQ(missingFrom(documented, registered), "")
      << "routes the server registers that docs/api.md does not describe";
  EXPECT_EQ(missingFrom(registered, documented), "")
      << "routes docs/api.md describes that the server does not register";
  std::set<std::string> once;
  for (const auto& d : documented) {
    EXPECT_TRUE(once.insert(d).second) << "described twice: " << d;
  }
  if (std::is_permutation(documented.begin(), documented.end(), registered.begin(),
                          registered.end())) {
    for (std::size_t i = 0; i < registered.size(); ++i) {
      if (documented[i] != registered[i]) {
        ADD_FAILURE() << "out of order at heading " << i << ": docs/api.md has " << documented[i]
                      << " where the server registers " << registered[i];
        break;
      }
    }
  }
}

}  // namespace
