// A whole server for the API tests: an App over a fresh migrated MariaDB database (every
// repository wired as at start), the shared test Redis, a local storage node with its drive
// root (and, on request, an S3 node on the test radosgw), serving every route on 127.0.0.1.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "platform/http/http_server.h"
#include "support/http_client.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace orvalis::testing {

struct ApiEnvOptions {
  bool s3Node = false;  // also an S3 node (needs OV_TEST_S3_*)
  std::string workDir;  // the directory the server works in (templates/ are read there); a
                        // temporary one holding a copy of the repository's templates when empty
};

class ApiEnv {
 public:
  // Builds everything; a failure is recorded as a fatal gtest failure and gives null.
  static std::unique_ptr<ApiEnv> Start(const ApiEnvOptions& options = {});
  ~ApiEnv();

  TempDir dir{"ov-api"};
  TestDatabase db;
  App app;
  std::unique_ptr<platform::http::HttpServer> server;

  File root;            // drive root of the local node
  std::string nodeDir;  // the local node's directory
  std::optional<File> s3Root;  // drive root of the S3 node when asked for

  std::uint16_t Port() const;

  // A new active account with a unique username "<name>_..." and e-mail "<username>@example.org".
  User AddUser(const std::string& name, const std::string& lastName = "Tester",
               const std::string& role = "system_user", const std::string& quota = "Unlimited");
  // The headers of a live session of the user (cookie and CSRF token), as sign-in leaves it.
  HeaderList SignIn(const User& user);
  // A record straight in file_cache below `parent` (a folder or drive root), owned by `owner`;
  // a file also gets `content` as its object on the parent's node.
  File AddItem(const User& owner, const File& parent, const std::string& name,
               bool isFolder = false, const std::string& content = "");
  // A user share row of the item, as sharing writes it.
  void ShareRow(const File& item, const User& with, const std::string& parent,
                const std::string& expiration = "", bool reshare = false, bool edit = false);
  // Rows of a query on the test database as text, for checks.
  std::vector<std::vector<std::string>> Rows(const std::string& sql,
                                             const platform::mysql::Params& params = {});

 private:
  ApiEnv() = default;
  std::vector<std::string> sessionKeys_;
};

}  // namespace orvalis::testing
