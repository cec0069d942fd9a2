// Sign-in, sessions and CSRF over real HTTP: the API served on 127.0.0.1 by an App on a
// migrated MariaDB database and the shared test Redis. Hours are played forward with the test
// clock; Redis expiries stay real.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <date/tz.h>

#define OPENSSL_SUPPRESS_DEPRECATED  // the test swaps the random method to make it fail
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "api/api.h"
#include "app/app.h"
#include "platform/crypto/bcrypt.h"
#include "platform/http/http_date.h"
#include "platform/migrate/migrate.h"
#include "platform/redis/client.h"
#include "store/redisstore/redis_store.h"
#include "store/sqlstore/user_store.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;

constexpr const char* kPassword = "Correct horse 1!";
constexpr const char* kBadCredentials = "Enter a valid email or username and/or password.\n";
constexpr const char* kNotAuthorized = "Not authorized\n";
constexpr std::int64_t kDay = 86400;
// "12345678901234567890" in Base32, the RFC 6238 reference secret.
constexpr const char* kMfaSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

struct Signed {
  HttpResponse res;
  std::string key, csrf;
};

// The value of the cookie `name` among the Set-Cookie lines, "" when absent.
std::string cookieValue(const HttpResponse& res, std::string_view name) {
  for (const auto& line : res.Headers("Set-Cookie")) {
    const std::string prefix = std::string(name) + "=";
    if (line.rfind(prefix, 0) == 0) {
      return line.substr(prefix.size(), line.find(';') - prefix.size());
    }
  }
  return "";
}

// The Expires attribute of a Set-Cookie line as Unix seconds, -1 when there is none.
std::int64_t cookieExpires(const std::string& line) {
  const auto at = line.find("Expires=");
  if (at == std::string::npos) {
    return -1;
  }
  const auto end = line.find(';', at);
  return platform::http::ParseHttpDate(line.substr(at + 8, end - at - 8)).value_or(-1);
}

// The same local time `days` calendar days later in the machine's zone.
std::int64_t calendarDaysLater(std::int64_t t, int days) {
  const auto* tz = date::current_zone();
  const auto local = tz->to_local(date::sys_seconds{std::chrono::seconds{t}});
  const auto day = date::floor<date::days>(local);
  return tz->to_sys(day + date::days{days} + (local - day), date::choose::earliest)
      .time_since_epoch()
      .count();
}

// An RFC 6238 code of the reference secret, computed here independently of the server.
std::string totpCode(std::int64_t unixTime) {
  const std::string key = "12345678901234567890";
  unsigned char counter[8];
  std::uint64_t step = static_cast<std::uint64_t>(unixTime / 30);
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &len);
  const unsigned offset = mac[len - 1] & 0x0f;
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                            (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                            static_cast<std::uint32_t>(mac[offset + 3]);
  const std::string digits = std::to_string(bin % 1000000);
  return std::string(6 - digits.size(), '0') + digits;
}

std::string loginBody(const std::string& email, const std::string& password,
                      const std::string& token = "") {
  boost::json::object o{{"email", email}, {"PASSWORD", password}};
  if (!token.empty()) {
    o["Token"] = token;
  }
  return boost::json::serialize(o);
}

// Plays the test clock forward for one scope.
class ClockShift {
 public:
  explicit ClockShift(std::int64_t seconds) { orvalis::utils::SetClockOffsetForTests(seconds); }
  ~ClockShift() { orvalis::utils::SetClockOffsetForTests(0); }
  ClockShift(const ClockShift&) = delete;
  ClockShift& operator=(const ClockShift&) = delete;
};

std::int64_t realNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One database, one App and one server for the whole binary; every test makes its own users.
struct Env {
  orvalis::testing::TempDir dir{"ov-auth"};
  orvalis::testing::TestDatabase db;
  orvalis::App app;
  std::shared_ptr<orvalis::sqlstore::userRepository> users;
  platform::redis::ClientPtr redis;
  std::unique_ptr<platform::http::HttpServer> server;
};

std::unique_ptr<Env> env;

// A route that answers every method behind the session check, for the methods the auth
// routes do not take.
void addGuardedRoute(orvalis::App& app) {
  auto api = std::make_shared<orvalis::API>(app);
  auto guarded = app.Server.Router->PathPrefix("/guarded");
  guarded->Handle("/any", [](platform::http::Request&) { return platform::http::Response(200); });
  guarded->Use(api->middleware(&orvalis::API::RequireSession));
}

class AuthApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::crypto::SetBcryptCostForTests(4);
    env = std::make_unique<Env>();
    auto multi = platform::mysql::Pool::Open(env->db.DataSource("multiStatements=true"));
    ASSERT_TRUE(multi) << multi.error();
    platform::migrate::Runner runner(*multi);
    auto up = runner.Up(fs::path(ORVALIS_SOURCE_DIR) / "migrations");
    ASSERT_TRUE(up) << up.error();

    auto auth = orvalis::redisstore::NewRedisClient({orvalis::testing::RedisAddress(), "", 0},
                                                    {2, std::chrono::milliseconds(10), {}});
    ASSERT_TRUE(auth) << auth.error();
    env->users = std::make_shared<orvalis::sqlstore::userRepository>(env->db.Pool());
    env->app.Store.Auth = *auth;
    env->app.Store.User = env->users;
    env->app.ConfigStore.Config->SetDefaults();
    platform::redis::Options options;
    options.Address = orvalis::testing::RedisAddress();
    auto raw = platform::redis::Client::New(options);
    ASSERT_TRUE(raw) << raw.error();
    env->redis = *raw;

    fs::create_directories(env->dir.path() / "dist");
    std::ofstream(env->dir.path() / "dist" / "index.html") << "<html></html>";
    env->app.Server = orvalis::NewServer();
    env->app.Server.FrontendDir = (env->dir.path() / "dist").string();
    addGuardedRoute(env->app);
    orvalis::InitAPI(env->app);
    auto server = env->app.Server.Launch("127.0.0.1:0");
    ASSERT_TRUE(server) << server.error();
    env->server = std::move(*server);
  }

  static void TearDownTestSuite() {
    env.reset();
  }

  void SetUp() override {
    ASSERT_NE(env, nullptr);
    ASSERT_NE(env->server, nullptr);
    client_ = std::make_unique<HttpClient>(env->server->Port());
  }

  void TearDown() override {
    setSessionLength("30");
    for (const auto& k : keys_) {
      (void)env->redis->Command({"DEL", k});
    }
  }

  static void setSessionLength(const std::string& days) {
    std::unique_lock lock(*env->app.ConfigStore.Mutex);
    env->app.ConfigStore.Config->ServerSettings.SessionLengthInDays = days;
  }

  // A new active account with a unique lower-case address.
  orvalis::User addUser(const std::string& tag, bool mfa = false) {
    orvalis::NewUser n;
    n.Email = orvalis::testing::UniqueName(tag) + "@example.org";
    n.Role = "system_user";
    n.Password = *platform::crypto::HashPassword(kPassword);
    n.Username = orvalis::testing::UniqueName(tag);
    n.Name = "N";
    n.LastName = "L";
    n.ClockDisplay = "24h";
    n.Quota = "Unlimited";
    auto u = env->users->InsertUser(n);
    EXPECT_TRUE(u) << u.error().detail;
    if (mfa) {
      EXPECT_TRUE(env->users->UpdateMfaSecret(*u, kMfaSecret));
      EXPECT_TRUE(env->users->EnableMfa(*u, true));
    }
    return *u;
  }

  Signed signIn(const std::string& email, const std::string& token = "",
                const HeaderList& headers = {}, HttpClient* via = nullptr) {
    Signed s;
    s.res = (via ? via : client_.get())->Post("/api/auth/login", loginBody(email, kPassword, token),
                                              headers);
    s.key = cookieValue(s.res, "OVAUTH");
    s.csrf = cookieValue(s.res, "OVCSRF");
    if (!s.key.empty()) {
      keys_.push_back(s.key);
    }
    return s;
  }

  static HeaderList cookies(const Signed& s, bool withCsrfHeader = true) {
    HeaderList h{{"Cookie", "OVAUTH=" + s.key + "; OVCSRF=" + s.csrf}};
    if (withCsrfHeader) {
      h.emplace_back("X-CSRF-TOKEN", s.csrf);
    }
    return h;
  }

  static boost::json::object record(const std::string& key) {
    auto r = env->redis->Command({"GET", key});
    if (!r || r->kind != platform::redis::Reply::Kind::Text) {
      return {};
    }
    return boost::json::parse(r->text).as_object();
  }

  static std::int64_t ttl(const std::string& key) {
    auto r = env->redis->Command({"TTL", key});
    return r ? r->integer : -100;
  }

  static std::string userJson(const std::string& id) {
    auto u = env->users->FindUserByID(id);
    return (u && *u) ? boost::json::serialize(orvalis::ToJson(**u)) + "\n" : "";
  }

  std::unique_ptr<HttpClient> client_;
  std::vector<std::string> keys_;
};

TEST_F(AuthApiTest, RefusalsShareOneAnswer) {
  const orvalis::User active = addUser("active");
  const orvalis::User gone = addUser("gone");
  ASSERT_TRUE(env->users->DeactivateUser(gone.ID, 0));
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"unknown address", loginBody("nobody-" + active.Email, kPassword)},
      {"wrong password", loginBody(active.Email, "Correct horse 2!")},
      {"deactivated account", loginBody(gone.Email, kPassword)},
      {"no address at all", loginBody("", kPassword)},
  };
  for (const Case& c : cases) {
    const auto res = client_->Post("/api/auth/login", c.body);
    EXPECT_EQ(res.status, 401) << c.name;
    EXPECT_EQ(res.body, kBadCredentials) << c.name;
    EXPECT_FALSE(res.HasHeader("Set-Cookie")) << c.name;
  }
  for (const char* body : {"", "{", "[1]", R"({"email": 5})"}) {
    const auto res = client_->Post("/api/auth/login", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "Error signing in\n") << body;
  }
}

TEST_F(AuthApiTest, EveryRefusalCostsTheBcryptWorkOfAPasswordCheck) {
  const orvalis::User active = addUser("work");
  const orvalis::User gone = addUser("workgone");
  ASSERT_TRUE(env->users->DeactivateUser(gone.ID, 0));
  struct Case {
    const char* name;
    std::string email, password;
    int status;
  };
  const Case cases[] = {
      {"right password", active.Email, kPassword, 200},
      {"wrong password", active.Email, "Correct horse 2!", 401},
      {"unknown address", "nobody-" + active.Email, kPassword, 401},
      {"deactivated account", gone.Email, kPassword, 401},
  };
  constexpr std::uint64_t kCostFourRounds = 1u << 4;  // the suite's cost
  for (const Case& c : cases) {
    const std::uint64_t before = platform::crypto::CheckedRounds();
    const auto res = client_->Post("/api/auth/login", loginBody(c.email, c.password));
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(platform::crypto::CheckedRounds() - before, kCostFourRounds) << c.name;
    if (const auto key = cookieValue(res, "OVAUTH"); !key.empty()) keys_.push_back(key);
  }
}

TEST_F(AuthApiTest, SignInSetsTheSessionAndItsCookies) {
  const orvalis::User u = addUser("cookies");
  std::string typed = u.Email;
  typed[0] = static_cast<char>(std::toupper(typed[0]));
  typed.replace(typed.find("example.org"), 11, "Example.ORG");
  const std::int64_t before = orvalis::utils::Now();
  const Signed s = signIn(typed);
  ASSERT_EQ(s.res.status, 200) << s.res.body;
  EXPECT_EQ(s.res.body, userJson(u.ID));

  // The session record under its key.
  const auto rec = record(s.key);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.at("key").as_string(), s.key);
  EXPECT_EQ(rec.at("user_id").as_string(), u.ID);
  EXPECT_EQ(rec.at("ip").as_string(), "127.0.0.1");
  EXPECT_EQ(rec.at("authorized").as_bool(), true);
  EXPECT_EQ(rec.at("csrf").as_string(), s.csrf);
  const std::int64_t created = rec.at("created").as_int64();
  EXPECT_GE(created, before);
  EXPECT_LE(created, orvalis::utils::Now());
  EXPECT_EQ(rec.at("last_activity").as_int64(), created);
  const std::int64_t expires = rec.at("expires").as_int64();
  EXPECT_EQ(expires, calendarDaysLater(created, 30));
  EXPECT_GT(ttl(s.key), 30 * kDay - 10);
  EXPECT_LE(ttl(s.key), 30 * kDay);
  EXPECT_EQ(s.key.size(), 36u);
  EXPECT_EQ(s.key[14], '4');  // a version-4 UUID
  EXPECT_EQ(s.csrf.size(), 32u);

  // OVCSRF first (readable by the page), then OVAUTH; no Domain, Max-Age or SameSite.
  const std::string date = platform::http::FormatHttpDate(expires);
  const std::vector<std::string> want = {
      "OVCSRF=" + s.csrf + "; Path=/; Expires=" + date + "; Secure",
      "OVAUTH=" + s.key + "; Path=/; Expires=" + date + "; HttpOnly; Secure"};
  EXPECT_EQ(s.res.Headers("Set-Cookie"), want);

  const auto session = client_->Get("/api/auth/session", cookies(s, false));
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.body, s.res.body);
}

TEST_F(AuthApiTest, SessionLengthSetting) {
  const orvalis::User u = addUser("length");
  setSessionLength("7");
  const Signed week = signIn(u.Email);
  ASSERT_EQ(week.res.status, 200);
  const auto rec = record(week.key);
  EXPECT_EQ(rec.at("expires").as_int64(), calendarDaysLater(rec.at("created").as_int64(), 7));
  EXPECT_GT(ttl(week.key), 7 * kDay - 10);
  EXPECT_LE(ttl(week.key), 7 * kDay);
  EXPECT_EQ(cookieExpires(week.res.Headers("Set-Cookie")[1]), rec.at("expires").as_int64());

  setSessionLength("seven");
  const Signed broken = signIn(u.Email);
  EXPECT_EQ(broken.res.status, 500);
  EXPECT_EQ(broken.res.body, "failed to log in\n");
  EXPECT_FALSE(broken.res.HasHeader("Set-Cookie"));
  // Admitted requests are still served, only not extended.
  EXPECT_EQ(client_->Get("/api/auth/session", cookies(week)).status, 200);
}

TEST_F(AuthApiTest, TwoFactorBranches) {
  const orvalis::User u = addUser("mfa", true);
  const Signed none = signIn(u.Email);
  EXPECT_EQ(none.res.status, 401);
  EXPECT_EQ(none.res.body, "provide_mfa_token\n");

  const std::string now = totpCode(orvalis::utils::Now());
  const std::string stale = totpCode(orvalis::utils::Now() - 60);  // two steps back
  for (const std::string& bad : {stale, now.substr(0, 3) + " " + now.substr(3), now + "x"}) {
    const Signed s = signIn(u.Email, bad);
    EXPECT_EQ(s.res.status, 401) << bad;
    EXPECT_EQ(s.res.body, "invalid token\n") << bad;
    EXPECT_TRUE(s.key.empty()) << bad;
  }
  const Signed ok = signIn(u.Email, "  " + totpCode(orvalis::utils::Now()) + " ");
  EXPECT_EQ(ok.res.status, 200) << ok.res.body;
  EXPECT_FALSE(ok.key.empty());
}

TEST_F(AuthApiTest, CsrfTokenGuardsEveryMethodButGet) {
  const Signed s = signIn(addUser("csrf").Email);
  ASSERT_EQ(s.res.status, 200);
  EXPECT_EQ(client_->Get("/guarded/any", cookies(s, false)).status, 200);
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "HEAD", "get"}) {
    const auto missing = client_->Send(method, "/guarded/any", {}, cookies(s, false));
    EXPECT_EQ(missing.status, 403) << method;
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(missing.body, "CSRF token mismatch\n") << method;
    }
    HeaderList wrong = cookies(s, false);
    wrong.emplace_back("X-CSRF-TOKEN", s.csrf.substr(0, 31) + "0");
    EXPECT_EQ(client_->Send(method, "/guarded/any", {}, wrong).status, 403) << method;
    EXPECT_EQ(client_->Send(method, "/guarded/any", {}, cookies(s)).status, 200) << method;
  }
}

TEST_F(AuthApiTest, ExpirySlidesOnceADayFromTheTwentyThirdHour) {
  const Signed s = signIn(addUser("slide").Email);
  ASSERT_EQ(s.res.status, 200);
  const auto rec = record(s.key);
  const std::int64_t expires = rec.at("expires").as_int64();
  // Sign-in time as the expiry counts it (the two differ only across a DST change).
  const std::int64_t signedAt = expires - 30 * kDay;

  {
    ClockShift at22h(signedAt + 22 * 3600 - realNow());
    const auto res = client_->Get("/api/auth/session", cookies(s, false));
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.HasHeader("Set-Cookie"));
    const auto after = record(s.key);
    EXPECT_EQ(after.at("expires").as_int64(), expires);
    EXPECT_GE(after.at("last_activity").as_int64(), signedAt + 22 * 3600);
  }
  {
    ClockShift at23h(signedAt + 23 * 3600 - realNow());
    const std::int64_t before = orvalis::utils::Now();
    const auto res = client_->Get("/api/auth/session", cookies(s, false));
    const std::int64_t after = orvalis::utils::Now();
    EXPECT_EQ(res.status, 200);
    const auto slid = record(s.key);
    const std::int64_t newExpires = slid.at("expires").as_int64();
    EXPECT_GE(newExpires, before + 30 * kDay + 3600);
    EXPECT_LE(newExpires, after + 30 * kDay + 3600);
    EXPECT_GT(ttl(s.key), 30 * kDay - 10);

    const auto lines = res.Headers("Set-Cookie");
    ASSERT_EQ(lines.size(), 2u);
    const std::int64_t cookieAt = cookieExpires(lines[0]);
    EXPECT_GE(cookieAt, calendarDaysLater(before, 30));
    EXPECT_LE(cookieAt, calendarDaysLater(after, 30));
    const std::string date = platform::http::FormatHttpDate(cookieAt);
    EXPECT_EQ(lines[0], "OVAUTH=" + s.key + "; Path=/; Expires=" + date + "; HttpOnly; Secure");
    EXPECT_EQ(lines[1], "OVCSRF=" + s.csrf + "; Path=/; Expires=" + date + "; Secure");

    // The next request of the same day changes nothing more.
    const auto again = client_->Get("/api/auth/session", cookies(s, false));
    EXPECT_FALSE(again.HasHeader("Set-Cookie"));
    EXPECT_EQ(record(s.key).at("expires").as_int64(), newExpires);
  }
  {
    // Past its end the session is refused even while Redis still holds it.
    ClockShift pastTheEnd(expires + 40 * kDay - realNow());
    EXPECT_EQ(client_->Get("/api/auth/session", cookies(s, false)).status, 401);
  }
}

TEST_F(AuthApiTest, SignOutRedirectsAndDeletesTheCookies) {
  const Signed s = signIn(addUser("logout").Email);
  ASSERT_EQ(s.res.status, 200);
  EXPECT_EQ(client_->Post("/api/auth/logout", "").status, 401);

  const auto res = client_->Post("/api/auth/logout", "", cookies(s));
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.Header("Location"), "/");
  const std::vector<std::string> want = {
      "OVCSRF=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly",
      "OVAUTH=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly"};
  EXPECT_EQ(res.Headers("Set-Cookie"), want);
  EXPECT_TRUE(record(s.key).empty());

  const auto after = client_->Get("/api/auth/session", cookies(s));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, kNotAuthorized);
}

TEST_F(AuthApiTest, RequestsWithoutALiveSessionOrAccount) {
  EXPECT_EQ(client_->Get("/api/auth/session").body, kNotAuthorized);
  EXPECT_EQ(client_->Post("/api/auth/session", "").status, 405);  // neither auth router has it
  const auto unknown = client_->Get(
      "/api/auth/session", {{"Cookie", "OVAUTH=" + orvalis::utils::NewUUID()}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, kNotAuthorized);

  // The account row vanished: the session goes too and the browser is told to forget it.
  const orvalis::User u = addUser("vanish");
  const Signed s = signIn(u.Email);
  ASSERT_EQ(s.res.status, 200);
  ASSERT_TRUE(env->db.Pool()->Exec("DELETE FROM users WHERE id = ?", {u.ID}));
  const auto res = client_->Get("/api/auth/session", cookies(s));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, kNotAuthorized);
  EXPECT_EQ(res.Headers("Set-Cookie").size(), 2u);
  EXPECT_TRUE(record(s.key).empty());
}

TEST_F(AuthApiTest, SessionsListShowsHandlesNotSecrets) {
  const orvalis::User ann = addUser("ann");
  const orvalis::User bob = addUser("bob");
  const Signed chrome = signIn(
      ann.Email, "",
      {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                      "Gecko) Chrome/120.0.0.0 Safari/537.36"}});
  const Signed phone = signIn(
      ann.Email, "",
      {{"User-Agent", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 "
                      "(KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1"}});
  const Signed other = signIn(bob.Email);
  ASSERT_EQ(chrome.res.status, 200);
  ASSERT_EQ(phone.res.status, 200);
  ASSERT_EQ(other.res.status, 200);

  const auto res = client_->Get("/api/users/sessions", cookies(chrome, false));
  ASSERT_EQ(res.status, 200);
  for (const std::string& secret : {chrome.key, phone.key, phone.csrf, other.key, bob.ID}) {
    EXPECT_EQ(res.body.find(secret), std::string::npos) << secret;
  }
  const auto list = boost::json::parse(res.body).as_array();
  ASSERT_EQ(list.size(), 2u);
  int seen = 0;
  for (const auto& v : list) {
    const auto& o = v.as_object();
    EXPECT_EQ(o.at("user_id").as_string(), ann.ID);
    if (o.at("key").as_string() == orvalis::utils::HashSha256(chrome.key)) {
      seen |= 1;
      EXPECT_EQ(o.at("csrf").as_string(), chrome.csrf);
      EXPECT_EQ(o.at("device_id").as_string(), "Windows");
      EXPECT_EQ(o.at("browser").as_string(), "Chrome");
    } else if (o.at("key").as_string() == orvalis::utils::HashSha256(phone.key)) {
      seen |= 2;
      EXPECT_EQ(o.at("csrf").as_string(), "");
      EXPECT_EQ(o.at("device_id").as_string(), "iOS");
      EXPECT_EQ(o.at("browser").as_string(), "Safari");
    }
  }
  EXPECT_EQ(seen, 3) << res.body;
}

TEST_F(AuthApiTest, DisplayNamesOfThePlatform) {
  const orvalis::User u = addUser("ua");
  struct Case {
    const char* ua;
    const char* device;
    const char* browser;
  };
  const Case cases[] = {
      {"", "Unknown", "Unknown"},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "", ""},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
       "Windows", ""},
      {"Mozilla/5.0 (Linux; U; Android 4.0.3; ko-kr; LG-L160L Build/IML74K) AppleWebKit/534.30 "
       "(KHTML, like Gecko) Version/4.0 Mobile Safari/534.30",
       "Android", "Android"},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36",
       "Chrome OS", "Chrome"},
  };
  for (const Case& c : cases) {
    HeaderList h;
    if (*c.ua != '\0') {
      h.emplace_back("User-Agent", c.ua);
    }
    const Signed s = signIn(u.Email, "", h);
    ASSERT_EQ(s.res.status, 200) << c.ua;
    const auto rec = record(s.key);
    EXPECT_EQ(rec.at("device_id").as_string(), c.device) << c.ua;
    EXPECT_EQ(rec.at("browser").as_string(), c.browser) << c.ua;
  }
}

TEST_F(AuthApiTest, RemoteSignOutEndsOnlyOwnSessions) {
  const orvalis::User ann = addUser("remote");
  const Signed mine = signIn(ann.Email);
  const Signed again = signIn(ann.Email);
  const Signed bobs = signIn(addUser("victim").Email);
  ASSERT_EQ(bobs.res.status, 200);

  // Another user's handle, the raw key instead of a handle, an unknown handle: nothing ends.
  for (const std::string& handle :
       {orvalis::utils::HashSha256(bobs.key), again.key, std::string(64, 'a')}) {
    const auto res =
        client_->Post("/api/users/sessions/" + handle + "/log-out", "", cookies(mine));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
  }
  EXPECT_EQ(client_->Get("/api/auth/session", cookies(bobs)).status, 200);
  EXPECT_EQ(client_->Get("/api/auth/session", cookies(again)).status, 200);

  // Ending the session in use: the browser still sends the cookies, the next request is refused.
  const auto res = client_->Post(
      "/api/users/sessions/" + orvalis::utils::HashSha256(mine.key) + "/log-out", "", cookies(mine));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(client_->Get("/api/auth/session", cookies(mine)).status, 401);
  EXPECT_EQ(client_->Get("/api/auth/session", cookies(again)).status, 200);
}

TEST_F(AuthApiTest, DeleteUserSessionsEndsThemAll) {
  const orvalis::User u = addUser("purge");
  const Signed a = signIn(u.Email);
  const Signed b = signIn(u.Email);
  const Signed other = signIn(addUser("bystander").Email);
  EXPECT_FALSE(env->app.DeleteUserSessions(u));
  EXPECT_TRUE(record(a.key).empty());
  EXPECT_TRUE(record(b.key).empty());
  EXPECT_FALSE(record(other.key).empty());
}

TEST_F(AuthApiTest, FailingRandomSourceAnswersInsteadOfDropping) {
  const orvalis::User u = addUser("rand");
  static RAND_METHOD failing = {
      nullptr, [](unsigned char*, int) { return 0; }, nullptr, nullptr,
      [](unsigned char*, int) { return 0; }, [] { return 0; }};
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  const Signed s = signIn(u.Email);
  RAND_set_rand_method(RAND_OpenSSL());
  EXPECT_EQ(s.res.status, 500);
  EXPECT_EQ(s.res.body, "failed to log in\n");
  EXPECT_FALSE(s.res.HasHeader("Set-Cookie"));
}

TEST_F(AuthApiTest, ClientOverIpv6IsRecordedWithoutBracketsOrPort) {
  auto v6 = env->app.Server.Launch("[::1]:0");
  if (!v6) {
    GTEST_SKIP() << "no IPv6 loopback: " << v6.error();
  }
  HttpClient client((*v6)->Port(), "::1");
  const Signed s = signIn(addUser("ipv6").Email, "", {}, &client);
  ASSERT_EQ(s.res.status, 200) << s.res.body;
  EXPECT_EQ(record(s.key).at("ip").as_string(), "::1");
}

TEST_F(AuthApiTest, AccountMadeByTheCommandLineSignsIn) {
  const orvalis::testing::TempDir wd("ov-auth-cli");
  fs::create_directories(wd.path() / "config");
  std::ofstream(wd.path() / "config" / "config.json")
      << R"({"SqlSettings":{"DataSource":")" << env->db.DataSource()
      << R"(","DriverName":"mysql"},"RedisSettings":{"Address":")"
      << orvalis::testing::RedisAddress() << R"("}})";
  const std::string name = orvalis::testing::UniqueName("cli");
  const auto made = orvalis::testing::RunProcess(
      {orvalis::testing::OrvalisBinary(), "user", "create", "--username", name, "--email",
       "Cli." + name + "@Example.ORG", "--password", kPassword, "--firstname", "Cli",
       "--lastname", "User", "--role", "system_user"},
      wd.str(), std::chrono::seconds(120));
  ASSERT_EQ(made.status, 0) << made.err;

  const Signed s = signIn("CLI." + name + "@example.org");
  ASSERT_EQ(s.res.status, 200) << s.res.body;
  const auto user = boost::json::parse(s.res.body).as_object();
  EXPECT_EQ(user.at("email").as_string(), "cli." + name + "@example.org");
}

TEST_F(AuthApiTest, UnreachableRedis) {
  const orvalis::User u = addUser("noredis");
  orvalis::testing::TempDir dir("ov-auth-noredis");
  orvalis::App app;
  app.ConfigStore.Config->SetDefaults();
  platform::redis::Options dead;
  dead.Address = "127.0.0.1:1";  // nothing listens there
  auto client = platform::redis::Client::New(dead);
  ASSERT_TRUE(client) << client.error();
  app.Store.Auth = std::make_shared<orvalis::redisstore::redisRepository>(*client);
  app.Store.User = env->users;
  app.Server = orvalis::NewServer();
  app.Server.FrontendDir = dir.str();
  orvalis::InitAPI(app);
  auto server = app.Server.Launch("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  HttpClient http((*server)->Port());

  const Signed s = signIn(u.Email, "", {}, &http);
  EXPECT_EQ(s.res.status, 500);
  EXPECT_EQ(s.res.body, "failed to log in\n");
  EXPECT_FALSE(s.res.HasHeader("Set-Cookie"));
  const auto session = http.Get("/api/auth/session", {{"Cookie", "OVAUTH=x"}});
  EXPECT_EQ(session.status, 401);
  EXPECT_EQ(session.body, kNotAuthorized);
}

// A server of its own over the suite's stores, so that the failures it counts touch no other
// test.
struct OwnServer {
  orvalis::testing::TempDir dir{"ov-auth-own"};
  orvalis::App app;
  std::unique_ptr<platform::http::HttpServer> server;
};

std::unique_ptr<OwnServer> serverWith(const orvalis::AppLimits& limits) {
  auto own = std::make_unique<OwnServer>();
  own->app.Limits = limits;
  own->app.ConfigStore.Config->SetDefaults();
  own->app.Store.Auth = env->app.Store.Auth;
  own->app.Store.User = env->users;
  own->app.Server = orvalis::NewServer();
  own->app.Server.FrontendDir = own->dir.str();
  orvalis::InitAPI(own->app);
  auto server = own->app.Server.Launch("127.0.0.1:0");
  EXPECT_TRUE(server) << server.error();
  if (!server) return nullptr;
  own->server = std::move(*server);
  return own;
}

TEST_F(AuthApiTest, FailuresForOneAddressLockItForAWhile) {
  orvalis::AppLimits limits;
  limits.LoginFailuresPerAddress = 3;
  limits.LoginFailuresPerClient = 100;
  limits.LoginFailureWindowSeconds = 60;
  limits.LoginLockoutSeconds = 120;
  auto own = serverWith(limits);
  ASSERT_NE(own, nullptr);
  HttpClient http(own->server->Port());
  const orvalis::User ann = addUser("locked");
  const orvalis::User bob = addUser("neighbour");
  auto wrongPassword = [&] {
    return http.Post("/api/auth/login", loginBody(ann.Email, "Correct horse 2!")).status;
  };

  // A success forgets the failures before it.
  EXPECT_EQ(wrongPassword(), 401);
  EXPECT_EQ(wrongPassword(), 401);
  EXPECT_EQ(signIn(ann.Email, "", {}, &http).res.status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wrongPassword(), 401) << i;

  // Locked now, the right password included, before any password check; the same address
  // typed in capitals is the same address, and another account signs in as usual.
  const std::uint64_t rounds = platform::crypto::CheckedRounds();
  std::string shouted = ann.Email;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& typed : {ann.Email, shouted}) {
    const Signed locked = signIn(typed, "", {}, &http);
    EXPECT_EQ(locked.res.status, 429) << typed;
    EXPECT_EQ(locked.res.body, "Too many requests\n");
    EXPECT_FALSE(locked.res.HasHeader("Set-Cookie"));
  }
  EXPECT_EQ(platform::crypto::CheckedRounds(), rounds);
  EXPECT_EQ(signIn(bob.Email, "", {}, &http).res.status, 200);

  {
    const ClockShift almost(110);
    EXPECT_EQ(signIn(ann.Email, "", {}, &http).res.status, 429);
  }
  const ClockShift after(121);
  EXPECT_EQ(signIn(ann.Email, "", {}, &http).res.status, 200);
}

TEST_F(AuthApiTest, FailuresFromOneClientLockItForAWhile) {
  orvalis::AppLimits limits;
  limits.LoginFailuresPerAddress = 100;
  limits.LoginFailuresPerClient = 3;
  limits.LoginFailureWindowSeconds = 60;
  limits.LoginLockoutSeconds = 120;
  auto own = serverWith(limits);
  ASSERT_NE(own, nullptr);
  HttpClient http(own->server->Port());
  const orvalis::User bob = addUser("client");
  auto guess = [&](int i) {
    const std::string address = "guess" + std::to_string(i) + "-" + bob.Email;
    return http.Post("/api/auth/login", loginBody(address, kPassword)).status;
  };
  // Three addresses guessed from one client, a success between them: the success forgets
  // nothing of the client's, which is then locked for every address.
  EXPECT_EQ(guess(0), 401);
  EXPECT_EQ(guess(1), 401);
  EXPECT_EQ(signIn(bob.Email, "", {}, &http).res.status, 200);
  EXPECT_EQ(guess(2), 401);
  const Signed locked = signIn(bob.Email, "", {}, &http);
  EXPECT_EQ(locked.res.status, 429);
  EXPECT_EQ(locked.res.body, "Too many requests\n");
  const ClockShift after(121);
  EXPECT_EQ(signIn(bob.Email, "", {}, &http).res.status, 200);
}

// Without MySQL the App has no stores: requests get answers, never a crash.
TEST(AuthApiWithoutStoresTest, AnswersWithErrors) {
  orvalis::testing::TempDir dir("ov-auth-bare");
  orvalis::App app;
  app.ConfigStore.Config->SetDefaults();
  app.Server = orvalis::NewServer();
  app.Server.FrontendDir = dir.str();
  orvalis::InitAPI(app);
  auto server = app.Server.Launch("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  HttpClient client((*server)->Port());
  const auto login = client.Post("/api/auth/login", loginBody("a@example.org", "x"));
  EXPECT_EQ(login.status, 500);
  const HeaderList h{{"Cookie", "OVAUTH=x"}, {"X-CSRF-TOKEN", "y"}};
  EXPECT_EQ(client.Get("/api/auth/session", h).status, 401);
  EXPECT_EQ(client.Get("/api/users/sessions", h).status, 401);
  EXPECT_EQ(client.Post("/api/auth/logout", "", h).status, 401);
  orvalis::User nobody;
  nobody.ID = "x";
  const auto err = app.DeleteUserSessions(nobody);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Status, 500);
}

}  // namespace
