// docs/api.md against the routes the server registers: every route has its heading there, in
// the order the router tries them, and no heading names a route that does not exist; and every
// error it names by status and message is one the server's code gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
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

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The sources of the server, each whole.
std::vector<std::string> serverSources() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(ORVALIS_SOURCE_DIR) / "src")) {
    const auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) out.push_back(readAll(e.path()));
  }
  return out;
}

// Whether the text a few lines around `at` names the status.
bool statusNear(const std::string& src, std::size_t at, std::size_t length,
                const std::string& status) {
  const std::regex number("(^|[^0-9])" + status + "([^0-9]|$)");
  const std::size_t from = at < 120 ? 0 : at - 120;
  return std::regex_search(src.substr(from, length + 240), number);
}

// Whether some source holds the message as a text literal (or the start of one) with the
// status beside it, as an AppError or an error answer is written ({"File not found", 404},
// ErrorResponse(403, "Forbidden")), or hands it to a helper whose body holds the status
// (required("Name is required") with AppError{..., 411} in required).
bool givenBySources(const std::vector<std::string>& sources, const std::string& status,
                    const std::string& message) {
  const std::string literal = "\"" + message;
  const std::regex helperCall("([A-Za-z_][A-Za-z0-9_]*)\\($");
  for (const std::string& src : sources) {
    for (std::size_t at = src.find(literal); at != std::string::npos;
         at = src.find(literal, at + 1)) {
      if (statusNear(src, at, literal.size(), status)) return true;
      std::smatch call;
      const std::string before = src.substr(at < 40 ? 0 : at - 40, at < 40 ? at : 40);
      if (!std::regex_search(before, call, helperCall)) continue;
      const std::string definition = "AppError " + call[1].str() + "(";
      for (const std::string& other : sources) {
        const std::size_t def = other.find(definition);
        if (def != std::string::npos && statusNear(other, def + 120, 120, status)) return true;
      }
    }
  }
  return false;
}

// Every `NNN "message"` of the reference, lines joined so that a message may wrap.
TEST(ApiReferenceTest, EveryDocumentedErrorIsOneTheServerGives) {
  std::string doc = readAll(std::string(ORVALIS_SOURCE_DIR) + "/docs/api.md");
  doc = std::regex_replace(doc, std::regex("\\s*\n\\s*"), " ");
  const std::regex answer("\\b([1-5][0-9][0-9]) \"([^\"]+)\"");
  const auto sources = serverSources();
  ASSERT_FALSE(sources.empty());
  int checked = 0;
  std::string missing;
  for (std::sregex_iterator it(doc.begin(), doc.end(), answer), end; it != end; ++it) {
    ++checked;
    const std::string status = (*it)[1], message = (*it)[2];
    if (!givenBySources(sources, status, message)) {
      missing += "  " + status + " \"" + message + "\"\n";
    }
  }
  EXPECT_GT(checked, 50) << "the answers are no longer written as the pattern expects";
  EXPECT_EQ(missing, "") << "answers docs/api.md names that no source gives with that status";
}

}  // namespace
