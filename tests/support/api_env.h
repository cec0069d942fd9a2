// A whole server for the API tests: an App over a fresh migrated MariaDB database (every
// repository wired as at start), the shared test Redis, a local storage node with its drive
// root (and, on request, an S3 node on the test radosgw), serving every route on 127.0.0.1.
// Accounts get a real password hash at the low test cost, so they can also sign in for real.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/auth.h"
#include "app/users.h"
#include "platform/http/http_server.h"
#include "support/http_client.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace orvalis::testing {

// The password of every account AddUser makes.
inline constexpr const char* kTestPassword = "Correct horse 1!";
// The two-factor secret EnableMfa sets: "12345678901234567890" in Base32, the reference secret
// of the TOTP standard.
inline constexpr const char* kTestMfaSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The six-digit code of kTestMfaSecret for the 30-second step holding Unix time `unixTime`,
// computed here independently of the server.
std::string TotpCode(std::int64_t unixTime);

// The JSON body of POST /api/auth/login, with the two-factor code only when one is given. The
// keys are not in their usual case on purpose: the route reads them without regard to case, and
// every sign-in of the tests proves it.
std::string LoginBody(const std::string& email, const std::string& password,
                      const std::string& token = "");

// The value of the cookie `name` among the Set-Cookie lines of the answer, "" when absent.
std::string CookieValue(const HttpResponse& res, std::string_view name);

// What a real sign-in answered, and the session it opened (empty key and token when none).
struct SignedIn {
  HttpResponse res;
  std::string key, csrf;  // the OVAUTH and OVCSRF cookies

  // What a browser sends with the session: both cookies and, unless left out, the CSRF header.
  HeaderList Headers(bool withCsrfHeader = true) const;
};

struct ApiEnvOptions {
  bool s3Node = false;  // also an S3 node (needs OV_TEST_S3_*)
  std::string workDir = {};  // the directory the server works in (templates/ are read there); a
                             // temporary one holding a copy of the repository's templates when
                             // empty
  bool mailSink = false;  // mail goes to the test SMTP sink (needs OV_TEST_SMTP_*; see MailsTo)
  // Called before the API adds its routes, for a test's own routes that must be matched first.
  std::function<void(App&)> beforeRoutes = {};
  bool secondLocalNode = false;  // also a second local node, in its own directory
  // A second server on this one's database, storage nodes, Redis channels and shared counts,
  // as a second process behind a balancer would be.
  const class ApiEnv* sameServicesAs = nullptr;
  // How often the server reads the version of the stored system settings.
  std::chrono::milliseconds settingsCheck = std::chrono::seconds(1);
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
  std::optional<File> local2Root;  // drive root of the second local node when asked for
  std::string node2Dir;            // its directory
  std::string peersPrefix;         // its Redis channels and shared counts, its own unless shared

  std::uint16_t Port() const;

  // A new active account with a unique username "<name>_..." and e-mail "<username>@example.org",
  // whose password is kTestPassword.
  User AddUser(const std::string& name, const std::string& lastName = "Tester",
               const std::string& role = "system_user", const std::string& quota = "Unlimited");
  // Turns on two-factor sign-in for the account, with kTestMfaSecret.
  void EnableMfa(const User& user);
  // The headers of a live session of the user (cookie and CSRF token), as sign-in leaves it,
  // written straight into Redis.
  HeaderList SignIn(const User& user);
  // A real sign-in through POST /api/auth/login with kTestPassword and, when given, a two-factor
  // code (see TotpCode), over `via` or else a new connection. The session ends with the
  // environment.
  SignedIn LogIn(const std::string& email, const std::string& token = "",
                 const HeaderList& headers = {}, HttpClient* via = nullptr);
  // A record straight in file_cache below `parent` (a folder or drive root), owned by `owner`;
  // a file also gets `content` as its object on the parent's node, when the parent's storage is
  // one of the nodes here (a bare record otherwise).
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
  bool mailSink_ = false;
  std::vector<std::string> sessionKeys_;
};

}  // namespace orvalis::testing
