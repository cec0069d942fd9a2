/*
 * Builds and tears down a complete test server, and gives tests helpers that make accounts,
 * sessions, files and shares directly in the stores or through the live HTTP routes. Start wires
 * the database, Redis, storage nodes, the system settings and the routes in start-up order, then
 * listens on a free local port. A second environment given as sameServicesAs reuses the first
 * one's database, node map, drive root and Redis prefix instead of creating its own. The
 * environment records every session key that LogIn and SignIn open, and the destructor deletes
 * them after stopping the server.
 */
#include "support/api_env.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "api/api.h"
#include "app/files.h"
#include "app/peers.h"
#include "app/project_relay.h"
#include "app/settings.h"
#include "platform/crypto/bcrypt.h"
#include "platform/s3/client.h"
#include "shared/filestore/file_backend.h"
#include "shared/ovmail/ovmail.h"
#include "store/auth_store.h"
#include "store/file_store.h"
#include "store/store.h"
#include "store/user_store.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::testing {
namespace {

namespace fs = std::filesystem;

// An unset variable comes back as "", so callers only need to test for empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A bucket name radosgw accepts: lower case, hyphens, at most 63 characters.
std::string bucketName() {
  std::string name = UniqueName("ov-api");
  for (auto& c : name) c = c == '_' ? '-' : static_cast<char>(std::tolower(c));
  return name.substr(0, 63);
}

// Every root gets a fresh ID and the name "files", so two roots on the same storage never collide.
File driveRoot(const std::string& storage, const std::string& path) {
  return NewDriveRoot(utils::NewID(), storage, path, "files");
}

// Points the App's mail at the test sink, whose certificate is trusted through the CA setting.
void useMailSink(ServerConfig& cfg) {
  const SmtpSink& sink = MailSink();
  cfg.EmailSettings.SMTPServer = sink.host;
  cfg.EmailSettings.SMTPPort = sink.port;
  cfg.EmailSettings.SMTPUsername = sink.user;
  cfg.EmailSettings.SMTPPassword = sink.password;
  ovmail::SetTrustedCAFile(sink.caFile);
}

}  // namespace

std::string TotpCode(std::int64_t unixTime) {
  const std::string key = "12345678901234567890";  // kTestMfaSecret before Base32
  unsigned char counter[8];
  // The counter is the number of whole 30-second steps: unixTime 59 gives step 1 and unixTime 60
  // gives step 2. The loop writes it as 8 big-endian bytes.
  std::uint64_t step = static_cast<std::uint64_t>(unixTime / 30);
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &len);
  // Dynamic truncation: the low four bits of the last MAC byte choose where the 4-byte window
  // starts. With a 20-byte SHA-1 MAC the largest offset is 15, so offset + 3 stays inside it.
  const unsigned offset = mac[len - 1] & 0x0f;
  // Masking the first byte with 0x7f clears the top bit, so the value fits in 31 bits.
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                            (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                            static_cast<std::uint32_t>(mac[offset + 3]);
  // The code is left-padded to six digits, so a remainder of 42 becomes "000042".
  const std::string digits = std::to_string(bin % 1000000);
  return std::string(6 - digits.size(), '0') + digits;
}

std::string LoginBody(const std::string& email, const std::string& password,
                      const std::string& token) {
  boost::json::object o{{"email", email}, {"PASSWORD", password}};
  if (!token.empty()) {
    o["Token"] = token;
  }
  return boost::json::serialize(o);
}

std::string CookieValue(const HttpResponse& res, std::string_view name) {
  for (const auto& line : res.Headers("Set-Cookie")) {
    const std::string prefix = std::string(name) + "=";
    // This is a starts-with test. The '=' in the prefix keeps "OVAUTH" from matching a cookie such
    // as "OVAUTHX".
    if (line.rfind(prefix, 0) == 0) {
      // For "OVAUTH=abc; Path=/" this yields "abc". Without a ';', find returns npos, and substr
      // clamps the length, so the rest of the line is taken. The first matching line wins.
      return line.substr(prefix.size(), line.find(';') - prefix.size());
    }
  }
  return "";
}

HeaderList SignedIn::Headers(bool withCsrfHeader) const {
  // Both cookies go in a single Cookie header, as a browser joins them.
  HeaderList h{{"Cookie", "OVAUTH=" + key + "; OVCSRF=" + csrf}};
  if (withCsrfHeader) {
    h.emplace_back("X-CSRF-TOKEN", csrf);
  }
  return h;
}

std::unique_ptr<ApiEnv> ApiEnv::Start(const ApiEnvOptions& options) {
  // Hashes at the product's cost take about a second each; every account here gets one.
  platform::crypto::SetBcryptCostForTests(4);
  std::unique_ptr<ApiEnv> e(new ApiEnv());  // the constructor is private to force Start
  // With a shared environment, this server skips migration and the creation of storage nodes, and
  // uses the first one's.
  const ApiEnv* shared = options.sameServicesAs;
  if (shared == nullptr) {
    auto migrated = e->db.Migrate();
    if (!migrated) {
      ADD_FAILURE() << migrated.error();
      return nullptr;
    }
  }

  // SetDefaults runs first so the assignments below override only the fields a test needs.
  ServerConfig& cfg = *e->app.ConfigStore.Config;
  cfg.SetDefaults();
  cfg.SqlSettings.DriverName = "mysql";
  // A second server talks to another node of a test cluster, when there is one.
  cfg.SqlSettings.DataSource =
      shared != nullptr ? shared->db.SecondNodeDataSource() : e->db.DataSource();
  cfg.RedisSettings.Address = RedisAddress();
  if (options.mailSink) {
    useMailSink(cfg);
    e->mailSink_ = true;
  }
  StoreRetry retry;
  // Each store gets two quick attempts, so an unreachable service fails the test quickly instead
  // of stalling it.
  retry.Redis = {2, std::chrono::milliseconds(10), {}};
  retry.Sql.Attempts = 2;
  retry.Sql.Pause = std::chrono::milliseconds(10);
  // Its own Redis channels and shared counts, or those of the server it stands beside.
  e->peersPrefix = shared != nullptr ? shared->peersPrefix : UniqueName("peers") + ":";
  auto store = NewNewStore(cfg, retry, e->peersPrefix);
  if (!store) {
    ADD_FAILURE() << store.error();
    return nullptr;
  }
  e->app.Store = std::move(*store);

  // The working directory of the server: the templates of new documents are read from it.
  fs::path work = options.workDir.empty() ? e->dir.path() / "work" : fs::path(options.workDir);
  // A directory given by the caller is used as it is; templates are copied only into the temporary
  // one.
  if (options.workDir.empty()) {
    fs::create_directories(work);
    fs::copy(fs::path(ORVALIS_SOURCE_DIR) / "templates", work / "templates",
             fs::copy_options::recursive);
  }
  e->app.ConfigStore.Dir = (work / "config").string();
  // Each server's own data directory, as each process behind a balancer has: what must be one
  // for the site may not live there.
  cfg.FileSettings.Directory = (e->dir.path() / "data").string() + "/";
  cfg.FileSettings.BrandDir = (e->dir.path() / "data" / "brand").string() + "/";

  if (shared != nullptr) {
    // The same nodes, so that a record made through either server is found by both.
    e->app.FileStorageObjects = shared->app.FileStorageObjects;
    e->root = shared->root;
    e->nodeDir = shared->nodeDir;
  } else {
    const std::string localID = UniqueName("local");
    e->nodeDir = (e->dir.path() / "node").string();
    fs::create_directories(e->nodeDir);
    auto local = NewFileBackend({"local", e->nodeDir, "", "", "", "", false});
    if (!local) {
      ADD_FAILURE() << local.error();
      return nullptr;
    }
    e->app.FileStorageObjects[localID] = std::move(*local);
    e->root = driveRoot(localID, e->nodeDir);
    // The drive root must exist as a record before AddItem can place anything below it.
    if (auto added = e->app.Store.File->AddFile(e->root); !added) {
      ADD_FAILURE() << added.error().detail;
      return nullptr;
    }

    if (options.secondLocalNode) {
      const std::string id = UniqueName("local2");
      e->node2Dir = (e->dir.path() / "node2").string();
      fs::create_directories(e->node2Dir);
      auto second = NewFileBackend({"local", e->node2Dir, "", "", "", "", false});
      if (!second) {
        ADD_FAILURE() << second.error();
        return nullptr;
      }
      e->app.FileStorageObjects[id] = std::move(*second);
      e->local2Root = driveRoot(id, e->node2Dir);
      if (auto added = e->app.Store.File->AddFile(*e->local2Root); !added) {
        ADD_FAILURE() << added.error().detail;
        return nullptr;
      }
    }

    if (options.s3Node) {
      const std::string endpoint = env("OV_TEST_S3_ENDPOINT");
      const std::string key = env("OV_TEST_S3_ACCESS_KEY");
      const std::string secret = env("OV_TEST_S3_SECRET_KEY");
      // An S3 node needs all three variables; a partial set fails the start instead of running
      // without the node.
      if (endpoint.empty() || key.empty() || secret.empty()) {
        ADD_FAILURE() << "OV_TEST_S3_ENDPOINT, OV_TEST_S3_ACCESS_KEY and OV_TEST_S3_SECRET_KEY "
                         "must name the test S3 server (scripts/test.sh sets them)";
        return nullptr;
      }
      const std::string bucket = bucketName();
      auto client = platform::s3::Client::New({endpoint, key, secret, false, ""});
      if (!client) {
        ADD_FAILURE() << client.error().Text();
        return nullptr;
      }
      // The bucket is created before the backend that writes into it is built.
      if (auto made = (*client)->MakeBucket(bucket); !made) {
        ADD_FAILURE() << made.error().Text();
        return nullptr;
      }
      const std::string s3ID = UniqueName("s3");
      auto s3 = NewFileBackend({"s3", "", key, secret, bucket, endpoint, false});
      if (!s3) {
        ADD_FAILURE() << s3.error();
        return nullptr;
      }
      e->app.FileStorageObjects[s3ID] = std::move(*s3);
      // The S3 root gets an empty path, unlike the local roots, which carry their node directory.
      e->s3Root = driveRoot(s3ID, "");
      if (auto added = e->app.Store.File->AddFile(*e->s3Root); !added) {
        ADD_FAILURE() << added.error().detail;
        return nullptr;
      }
    }
  }

  fs::create_directories(e->dir.path() / "dist");
  // A placeholder index.html means the frontend directory exists and has a page to serve.
  std::ofstream(e->dir.path() / "dist" / "index.html") << "<html></html>";
  e->app.Server = NewServer();
  e->app.Server.FrontendDir = (e->dir.path() / "dist").string();
  e->app.Projects = NewProjects(e->app.Store);
  // Peers start on the prefix chosen above, before any routes or settings load.
  if (auto err = StartPeers(e->app, e->peersPrefix)) {
    ADD_FAILURE() << *err;
    return nullptr;
  }
  // This runs before InitAPI, so the test's own routes are registered first and match ahead of the
  // API's.
  if (options.beforeRoutes) {
    options.beforeRoutes(e->app);
  }
  // As start-up does: the stored system settings (config's taken over on a fresh database),
  // the image files of the data directory, and the watch for other servers' changes.
  if (auto err = LoadSystemSettings(e->app)) {
    ADD_FAILURE() << *err;
    return nullptr;
  }
  TakeOverImageFiles(e->app);
  WatchSystemSettings(e->app, options.settingsCheck);
  InitAPI(e->app);
  // Port 0 lets the system pick a free port, which Port() then reads from the server.
  auto server = e->app.Server.Launch("127.0.0.1:0");
  if (!server) {
    ADD_FAILURE() << server.error();
    return nullptr;
  }
  e->server = std::move(*server);
  return e;
}

ApiEnv::~ApiEnv() {
  // The server stops first, so no request is still running while the CA setting is reset and the
  // sessions are deleted.
  server.reset();
  if (mailSink_) {
    // The trusted CA file is a process-wide setting, so it is cleared for environments that
    // follow.
    ovmail::SetTrustedCAFile("");
  }
  // Start can fail before a store is assigned; the check avoids calling through an empty Auth
  // store.
  if (app.Store.Auth) {
    // Each recorded session is deleted, and a failed delete is ignored.
    for (const auto& k : sessionKeys_) (void)app.Store.Auth->Delete(k);
  }
}

std::uint16_t ApiEnv::Port() const { return server->Port(); }

User ApiEnv::AddUser(const std::string& name, const std::string& lastName,
                     const std::string& role, const std::string& quota) {
  NewUser n;
  n.Username = UniqueName(name);
  n.Email = n.Username + "@example.org";
  n.Role = role;
  // The hash uses the cost set in Start. On failure the test is marked failed but goes on, with an
  // empty password.
  auto hash = platform::crypto::HashPassword(kTestPassword);
  EXPECT_TRUE(hash) << hash.error();
  n.Password = hash.value_or("");
  n.Name = name;
  n.LastName = lastName;
  n.ClockDisplay = "24h";
  n.Quota = quota;
  auto u = app.Store.User->InsertUser(n);
  EXPECT_TRUE(u) << u.error().detail;
  // A failed insert returns a default User, so later calls see an empty ID rather than crashing.
  return u ? *u : User{};
}

void ApiEnv::EnableMfa(const User& user) {
  auto secret = app.Store.User->UpdateMfaSecret(user, kTestMfaSecret);
  EXPECT_TRUE(secret) << secret.error().detail;
  auto on = app.Store.User->EnableMfa(user, true);
  EXPECT_TRUE(on) << on.error().detail;
}

SignedIn ApiEnv::LogIn(const std::string& email, const std::string& token,
                       const HeaderList& headers, HttpClient* via) {
  // The fresh client lives only for this call; a caller who passes `via` keeps its own connection,
  // cookies included.
  std::optional<HttpClient> fresh;
  if (via == nullptr) {
    via = &fresh.emplace(Port());
  }
  SignedIn s;
  s.res = via->Post("/api/auth/login", LoginBody(email, kTestPassword, token), headers);
  s.key = CookieValue(s.res, "OVAUTH");
  s.csrf = CookieValue(s.res, "OVCSRF");
  // A refused sign-in leaves the key empty, and nothing is recorded for the destructor.
  if (!s.key.empty()) {
    sessionKeys_.push_back(s.key);
  }
  return s;
}

HeaderList ApiEnv::SignIn(const User& user) {
  SessionDetails s;
  s.AccessToken = utils::NewUUID();
  s.UserID = user.ID;
  s.Authorized = true;
  s.CSRF = *utils::NewToken();
  s.Created = utils::Now();
  s.LastActivity = s.Created;
  // 30 * 86400 is 2,592,000 added to Created; the same 30 goes to the Redis entry below.
  s.Expires = s.Created + 30 * 86400;
  EXPECT_TRUE(app.Store.Auth->Set(s.AccessToken, 30, s.ToJson()));
  sessionKeys_.push_back(s.AccessToken);
  // Only the OVAUTH cookie is sent; the CSRF token goes in the header alone.
  return {{"Cookie", "OVAUTH=" + s.AccessToken}, {"X-CSRF-TOKEN", s.CSRF}};
}

File ApiEnv::AddItem(const User& owner, const File& parent, const std::string& name,
                     bool isFolder, const std::string& content) {
  File f;
  f.Owner = owner.ID;
  f.Parent = parent.ID;
  f.Storage = parent.Storage;
  // The path comes from the parent and owner, as for items the server creates.
  f.Path = CreateFilePath(parent, owner);
  f.Name = name;
  f.DisplayName = name;
  if (isFolder) {
    // The folder's ID comes from the store, and an error leaves the ID empty.
    auto id = app.Store.File->AddFolder(owner.ID, parent.ID, f.Storage, f.Path, 0, name, name,
                                        false);
    EXPECT_TRUE(id) << id.error().detail;
    f.ID = id ? *id : "";
    f.Type = std::string(kFolderType);
    f.IsFolder = true;
  } else {
    f.ID = utils::NewID();
    f.Type = "text/plain";
    f.Size = static_cast<std::int64_t>(content.size());
    // The bytes are written only when the parent's storage names a node here; otherwise the item
    // is a bare record.
    if (auto node = app.FileStorageObjects.find(f.Storage); node != app.FileStorageObjects.end()) {
      StringReader bytes(content);
      auto written =
          node->second->WriteFile(f.ID, bytes, static_cast<std::int64_t>(content.size()));
      EXPECT_TRUE(written) << written.error().text;
    }
    auto added = app.Store.File->AddFile(f);
    EXPECT_TRUE(added) << added.error().detail;
  }
  // The item is read back so callers get the record as the store holds it. The outer check is the
  // query result, the inner one whether a row was found, and f is the fallback.
  auto stored = app.Store.File->Find(f.ID);
  EXPECT_TRUE(stored && *stored);
  return stored && *stored ? **stored : f;
}

void ApiEnv::ShareRow(const File& item, const User& with, const std::string& parent,
                      const std::string& expiration, bool reshare, bool edit) {
  // Made by the item's owner (named by username): a row whose maker holds no right of his own
  // grants nothing. An owner without an account is named by ID; such a row only exists.
  auto owner = app.Store.User->FindUserByID(item.Owner);
  // ASSERT_TRUE returns from this void function on failure, so no share is attempted without an
  // owner lookup.
  ASSERT_TRUE(owner) << owner.error().detail;
  const std::string initiator = *owner ? (*owner)->Username : item.Owner;
  auto r = app.Store.File->NewShare(item, parent, SHARE_TYPE_USER, "0", initiator, with.ID,
                                    expiration, reshare, edit, false);
  EXPECT_TRUE(r) << r.error().detail;
}

std::vector<std::vector<std::string>> ApiEnv::Rows(const std::string& sql,
                                                   const platform::mysql::Params& params) {
  std::vector<std::vector<std::string>> out;
  // The query runs on the test database's own pool, not through the App's store.
  auto rows = db.Pool()->Query(sql, params);
  EXPECT_TRUE(rows) << rows.error().detail;
  if (!rows) return out;
  for (const auto& r : *rows) {
    std::vector<std::string> cells;
    // Every cell is read as text, so checks compare strings whatever the column type.
    for (std::size_t i = 0; i < r.Size(); ++i) cells.push_back(r.Text(i));
    out.push_back(std::move(cells));
  }
  return out;
}

}  // namespace orvalis::testing
