// Sign-in, sessions and CSRF over real HTTP, on the whole test server. Hours are played forward
// with the test clock; Redis expiries stay real.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#define OPENSSL_SUPPRESS_DEPRECATED  // the test swaps the random method to make it fail
#include <openssl/rand.h>

#include "api/api.h"
#include "app/app.h"
#include "app/auth.h"
#include "platform/crypto/bcrypt.h"
#include "platform/http/forwarded.h"
#include "platform/http/http_date.h"
#include "platform/redis/client.h"
#include "store/redisstore/redis_store.h"
#include "store/user_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/dates.h"
#include "support/process.h"
#include "support/stderr_capture.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalis::testing;

// The password that every account made by AddUser signs in with.
constexpr const char* kPassword = kTestPassword;
// One text is shared by all credential refusals, so the answer does not tell an unknown address
// from a wrong password or a deactivated account.
constexpr const char* kBadCredentials = "Enter a valid email or username and/or password.\n";
constexpr const char* kNotAuthorized = "Not authorized\n";
// Seconds in a day, used for TTL bounds; calendar-day expiries go through CalendarDaysLater
// instead.
constexpr std::int64_t kDay = 86400;

// The Expires attribute of a Set-Cookie line as Unix seconds, -1 when there is none.
std::int64_t cookieExpires(const std::string& line) {
  // 8 is the length of "Expires="; with no following ';', end is npos and the unsigned subtraction
  // makes substr take the rest of the line. An unparsable date also yields -1.
  const auto at = line.find("Expires=");
  if (at == std::string::npos) {
    return -1;
  }
  const auto end = line.find(';', at);
  return platform::http::ParseHttpDate(line.substr(at + 8, end - at - 8)).value_or(-1);
}

// Plays the test clock forward for one scope.
class ClockShift {
 public:
  // Sets an offset on the utils clock for this scope. The destructor sets it back to 0 rather than
  // to any earlier offset, so shifts do not nest. Copying is deleted so that the reset happens
  // only once.
  explicit ClockShift(std::int64_t seconds) { orvalis::utils::SetClockOffsetForTests(seconds); }
  ~ClockShift() { orvalis::utils::SetClockOffsetForTests(0); }
  ClockShift(const ClockShift&) = delete;
  ClockShift& operator=(const ClockShift&) = delete;
};

// Reads the system clock directly, unaffected by the test offset, so an offset that puts
// utils::Now() at instant T is T minus realNow().
std::int64_t realNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Session records are read raw from Redis.
platform::redis::ClientPtr redis;

// A route that answers every method behind the session check, for the methods the auth
// routes do not take.
void addGuardedRoute(orvalis::App& app) {
  // Passed through beforeRoutes. The handler answers 200 to any method, so under /guarded only
  // RequireSession decides the status a request sees.
  auto api = std::make_shared<orvalis::API>(app);
  auto guarded = app.Server.Router->PathPrefix("/guarded");
  guarded->Handle("/any", [](platform::http::Request&) { return platform::http::Response(200); });
  guarded->Use(api->middleware(&orvalis::API::RequireSession));
}

class AuthApiTest : public ApiSuite {
 protected:
  // Replaces the ApiSuite environment with one that has the guarded route, and opens a separate
  // raw Redis client for reading session records and TTLs.
  static void SetUpTestSuite() {
    env = ApiEnv::Start({.beforeRoutes = addGuardedRoute});
    ASSERT_NE(env, nullptr);
    platform::redis::Options options;
    options.Address = RedisAddress();
    auto raw = platform::redis::Client::New(options);
    ASSERT_TRUE(raw) << raw.error();
    redis = *raw;
  }

  static void TearDownTestSuite() {
    // The base teardown runs first, then the raw client is dropped.
    ApiSuite::TearDownTestSuite();
    redis.reset();
  }

  // Tests change the session length in the shared config, so each test restores 30 days for the
  // next one.
  void TearDown() override { setSessionLength("30"); }

  static void setSessionLength(const std::string& days) {
    // The write happens under the config mutex because the running server reads the same settings
    // from its own threads.
    std::unique_lock lock(*env->app.ConfigStore.Mutex);
    env->app.ConfigStore.Config->ServerSettings.SessionLengthInDays = days;
  }

  // A new active account with a unique lower-case address.
  static orvalis::User addUser(const std::string& tag, bool mfa = false) {
    // With mfa set, the account gets a second factor before it is returned, so sign-in then asks
    // for a code.
    const orvalis::User u = env->AddUser(tag);
    if (mfa) {
      env->EnableMfa(u);
    }
    return u;
  }

  SignedIn signIn(const std::string& email, const std::string& token = "",
                  const HeaderList& headers = {}, HttpClient* via = nullptr) {
    // Without via, requests go through the fixture's client to the suite's server.
    return env->LogIn(email, token, headers, via ? via : client_.get());
  }

  static boost::json::object record(const std::string& key) {
    // A missing key does not come back as a text reply, so it maps to an empty object, which the
    // tests treat as "no session record".
    auto r = redis->Command({"GET", key});
    if (!r || r->kind != platform::redis::Reply::Kind::Text) {
      return {};
    }
    return boost::json::parse(r->text).as_object();
  }

  static std::int64_t ttl(const std::string& key) {
    auto r = redis->Command({"TTL", key});
    // -100 marks a failed command and differs from the negative values TTL itself returns for a
    // missing key or a key with no expiry.
    return r ? r->integer : -100;
  }

  static std::string userJson(const std::string& id) {
    auto u = env->app.Store.User->FindUserByID(id);
    // The exact body expected from sign-in and from the session route: the serialized user plus a
    // newline, or empty when the account is gone.
    return (u && *u) ? boost::json::serialize(orvalis::ToJson(**u)) + "\n" : "";
  }
};

// The routes anybody may call take small bodies only: a larger one is refused from its head,
// before it is read, while a body near the limit is still read and answered.
TEST_F(AuthApiTest, PublicRoutesRefuseLargeBodiesFromTheirHead) {
  // 20 KiB of spaces after a valid "{}", more than these routes accept.
  const std::string padding(20 * 1024, ' ');
  for (const std::string route :
       {"/api/auth/login", "/api/auth/password", "/api/res/0000/set-password"}) {
    // A fresh client for each route, so each refusal is seen on a connection of its own.
    HttpClient http(env->Port());
    const auto large = http.Post(route, "{}" + padding);
    EXPECT_EQ(large.status, 413) << route;
  }
  HttpClient http(env->Port());
  // 15000 spaces stay within the limit: the body is read and parsed, and the 404 comes from the
  // unknown ID, not from the size check.
  const auto nearLimit =
      http.Post("/api/auth/password", R"({"ID":"0000","Password":"x"})" + std::string(15000, ' '));
  EXPECT_EQ(nearLimit.status, 404) << nearLimit.body;
}

TEST_F(AuthApiTest, RefusalsShareOneAnswer) {
  const orvalis::User active = addUser("active");
  const orvalis::User gone = addUser("gone");
  ASSERT_TRUE(env->app.Store.User->DeactivateUser(gone.ID, 0));
  struct Case {
    const char* name;
    std::string body;
  };
  // An unknown address, a wrong password, a deactivated account and an empty address all get the
  // same status and text, and no cookie.
  const Case cases[] = {
      {"unknown address", LoginBody("nobody-" + active.Email, kPassword)},
      {"wrong password", LoginBody(active.Email, "Correct horse 2!")},
      {"deactivated account", LoginBody(gone.Email, kPassword)},
      {"no address at all", LoginBody("", kPassword)},
  };
  for (const Case& c : cases) {
    const auto res = client_->Post("/api/auth/login", c.body);
    EXPECT_EQ(res.status, 401) << c.name;
    EXPECT_EQ(res.body, kBadCredentials) << c.name;
    EXPECT_FALSE(res.HasHeader("Set-Cookie")) << c.name;
  }
  // A valid sign-in followed by anything but white space is refused whole.
  const std::string good = LoginBody(active.Email, kPassword);
  // Empty, truncated, non-object and wrongly typed bodies, and a valid body followed by anything
  // but white space, are refused with 400 and a text that differs from the credential refusal.
  for (const std::string& body : {std::string(""), std::string("{"), std::string("[1]"),
                                 std::string(R"({"email": 5})"), good + "x", good + "{}",
                                 good + good}) {
    const auto res = client_->Post("/api/auth/login", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "Error signing in\n") << body;
    EXPECT_FALSE(res.HasHeader("Set-Cookie")) << body;
  }
  // Trailing spaces and a line break after the object are accepted.
  EXPECT_EQ(client_->Post("/api/auth/login", good + " \r\n").status, 200);
}

TEST_F(AuthApiTest, EveryRefusalCostsTheBcryptWorkOfAPasswordCheck) {
  const orvalis::User active = addUser("work");
  const orvalis::User gone = addUser("workgone");
  ASSERT_TRUE(env->app.Store.User->DeactivateUser(gone.ID, 0));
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
  // Cost 4 means 2^4 = 16 rounds. Each case must add exactly that many, so refusals for unknown or
  // deactivated accounts still run one full password check.
  constexpr std::uint64_t kCostFourRounds = 1u << 4;  // the suite's cost
  for (const Case& c : cases) {
    const std::uint64_t before = platform::crypto::CheckedRounds();
    const auto res = client_->Post("/api/auth/login", LoginBody(c.email, c.password));
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(platform::crypto::CheckedRounds() - before, kCostFourRounds) << c.name;
    // Only the successful case sets OVAUTH; its session is deleted so that it does not stay in the
    // shared store.
    if (const auto key = CookieValue(res, "OVAUTH"); !key.empty()) {
      (void)env->app.Store.Auth->Delete(key);
    }
  }
}

TEST_F(AuthApiTest, SignInSetsTheSessionAndItsCookies) {
  const orvalis::User u = addUser("cookies");
  std::string typed = u.Email;
  // The address is typed with a capital first letter and "Example.ORG" as the domain (11 is the
  // length of "example.org"), and it must still match the lower-case account.
  typed[0] = static_cast<char>(std::toupper(typed[0]));
  typed.replace(typed.find("example.org"), 11, "Example.ORG");
  const std::int64_t before = orvalis::utils::Now();
  const SignedIn s = signIn(typed);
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
  // created falls between the clock read before the request and now; last_activity starts equal to
  // it.
  const std::int64_t created = rec.at("created").as_int64();
  EXPECT_GE(created, before);
  EXPECT_LE(created, orvalis::utils::Now());
  EXPECT_EQ(rec.at("last_activity").as_int64(), created);
  const std::int64_t expires = rec.at("expires").as_int64();
  // The expiry is 30 calendar days later, not 30 × 86400 seconds, while the Redis TTL stays within
  // ten seconds of 30 days.
  EXPECT_EQ(expires, CalendarDaysLater(created, 30));
  EXPECT_GT(ttl(s.key), 30 * kDay - 10);
  EXPECT_LE(ttl(s.key), 30 * kDay);
  // 36 characters is the text form of a UUID; index 14 is the first digit of its third group,
  // which holds the version.
  EXPECT_EQ(s.key.size(), 36u);
  EXPECT_EQ(s.key[14], '4');  // a version-4 UUID
  EXPECT_EQ(s.csrf.size(), 32u);

  // OVCSRF first (readable by the page), then OVAUTH; SameSite=Lax, no Domain or Max-Age.
  const std::string date = platform::http::FormatHttpDate(expires);
  const std::vector<std::string> want = {
      "OVCSRF=" + s.csrf + "; Path=/; Expires=" + date + "; Secure; SameSite=Lax",
      "OVAUTH=" + s.key + "; Path=/; Expires=" + date + "; HttpOnly; Secure; SameSite=Lax"};
  // Exact lines and order: OVCSRF without HttpOnly, OVAUTH with it, and both with the record's
  // expiry as their Expires date.
  EXPECT_EQ(s.res.Headers("Set-Cookie"), want);

  // Headers(false) leaves out the CSRF header, and a GET passes without it.
  const auto session = client_->Get("/api/auth/session", s.Headers(false));
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.body, s.res.body);
}

TEST_F(AuthApiTest, SessionLengthSetting) {
  const orvalis::User u = addUser("length");
  // The shared config is read at each sign-in; TearDown sets the length back to 30.
  setSessionLength("7");
  const SignedIn week = signIn(u.Email);
  ASSERT_EQ(week.res.status, 200);
  const auto rec = record(week.key);
  EXPECT_EQ(rec.at("expires").as_int64(), CalendarDaysLater(rec.at("created").as_int64(), 7));
  EXPECT_GT(ttl(week.key), 7 * kDay - 10);
  EXPECT_LE(ttl(week.key), 7 * kDay);
  // Index 1 is OVAUTH in the sign-in order, and its Expires equals the record's expiry.
  EXPECT_EQ(cookieExpires(week.res.Headers("Set-Cookie")[1]), rec.at("expires").as_int64());

  // A non-numeric length makes every new sign-in fail with 500 and no cookies.
  setSessionLength("seven");
  const SignedIn broken = signIn(u.Email);
  EXPECT_EQ(broken.res.status, 500);
  EXPECT_EQ(broken.res.body, "failed to log in\n");
  EXPECT_FALSE(broken.res.HasHeader("Set-Cookie"));
  // Admitted requests are still served, only not extended.
  EXPECT_EQ(client_->Get("/api/auth/session", week.Headers()).status, 200);
}

TEST_F(AuthApiTest, TwoFactorBranches) {
  const orvalis::User u = addUser("mfa", true);
  const SignedIn none = signIn(u.Email);
  EXPECT_EQ(none.res.status, 401);
  EXPECT_EQ(none.res.body, "provide_mfa_token\n");

  // The stale code comes from 60 seconds back, two 30-second steps, which sign-in does not accept.
  const std::string now = TotpCode(orvalis::utils::Now());
  const std::string stale = TotpCode(orvalis::utils::Now() - 60);  // two steps back
  // Besides the stale code, a space inside the code and a character after it are tried; each gets
  // 401 "invalid token" and no session key.
  for (const std::string& bad : {stale, now.substr(0, 3) + " " + now.substr(3), now + "x"}) {
    const SignedIn s = signIn(u.Email, bad);
    EXPECT_EQ(s.res.status, 401) << bad;
    EXPECT_EQ(s.res.body, "invalid token\n") << bad;
    EXPECT_TRUE(s.key.empty()) << bad;
  }
  const std::string code = TotpCode(orvalis::utils::Now());
  // Spaces around a valid code are trimmed.
  const SignedIn ok = signIn(u.Email, "  " + code + " ");
  EXPECT_EQ(ok.res.status, 200) << ok.res.body;
  EXPECT_FALSE(ok.key.empty());
  // A code is accepted once: whoever saw it typed cannot sign in with it again.
  const SignedIn replayed = signIn(u.Email, code);
  // The code's step has already been used by the successful sign-in, so its replay is refused.
  EXPECT_EQ(replayed.res.status, 401);
  EXPECT_EQ(replayed.res.body, "invalid token\n");
}

TEST_F(AuthApiTest, CsrfTokenGuardsEveryMethodButGetAndHead) {
  const SignedIn s = signIn(addUser("csrf").Email);
  ASSERT_EQ(s.res.status, 200);
  EXPECT_EQ(client_->Get("/guarded/any", s.Headers(false)).status, 200);
  EXPECT_EQ(client_->Send("HEAD", "/guarded/any", {}, s.Headers(false)).status, 200);
  // Lower-case "get" is not treated as GET, so like POST, PUT, PATCH and DELETE it needs the
  // token.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "get"}) {
    const auto missing = client_->Send(method, "/guarded/any", {}, s.Headers(false));
    EXPECT_EQ(missing.status, 403) << method;
    EXPECT_EQ(missing.body, "CSRF token mismatch\n") << method;
    HeaderList wrong = s.Headers(false);
    // The first 31 characters stay the same and the last is swapped between '0' and '1', so the
    // tokens differ only at the end.
    wrong.emplace_back("X-CSRF-TOKEN",
                       s.csrf.substr(0, 31) + (s.csrf.back() == '0' ? "1" : "0"));
    EXPECT_EQ(client_->Send(method, "/guarded/any", {}, wrong).status, 403) << method;
    // Headers() adds the session's own token.
    EXPECT_EQ(client_->Send(method, "/guarded/any", {}, s.Headers()).status, 200) << method;
  }
}

TEST_F(AuthApiTest, ExpirySlidesOnceADayFromTheTwentyThirdHour) {
  const SignedIn s = signIn(addUser("slide").Email);
  ASSERT_EQ(s.res.status, 200);
  const auto rec = record(s.key);
  const std::int64_t expires = rec.at("expires").as_int64();
  // Sign-in time as the expiry counts it (the two differ only across a DST change).
  const std::int64_t signedAt = expires - 30 * kDay;

  {
    // ClockShift takes an offset from the real clock, so the target minus realNow() puts
    // utils::Now() 22 hours after sign-in.
    ClockShift at22h(signedAt + 22 * 3600 - realNow());
    const auto res = client_->Get("/api/auth/session", s.Headers(false));
    EXPECT_EQ(res.status, 200);
    // Before the 23rd hour only last_activity moves; the expiry and the cookies stay as they were.
    EXPECT_FALSE(res.HasHeader("Set-Cookie"));
    const auto after = record(s.key);
    EXPECT_EQ(after.at("expires").as_int64(), expires);
    EXPECT_GE(after.at("last_activity").as_int64(), signedAt + 22 * 3600);
  }
  {
    // At 23 hours the request slides the session.
    ClockShift at23h(signedAt + 23 * 3600 - realNow());
    const std::int64_t before = orvalis::utils::Now();
    const auto res = client_->Get("/api/auth/session", s.Headers(false));
    const std::int64_t after = orvalis::utils::Now();
    EXPECT_EQ(res.status, 200);
    const auto slid = record(s.key);
    const std::int64_t newExpires = slid.at("expires").as_int64();
    // The record's new expiry is now plus 30 days and one hour, bounded by the clock reads taken
    // before and after the request.
    EXPECT_GE(newExpires, before + 30 * kDay + 3600);
    EXPECT_LE(newExpires, after + 30 * kDay + 3600);
    EXPECT_GT(ttl(s.key), 30 * kDay - 10);

    const auto lines = res.Headers("Set-Cookie");
    ASSERT_EQ(lines.size(), 2u);
    const std::int64_t cookieAt = cookieExpires(lines[0]);
    // The cookies instead expire 30 calendar days from now, about an hour before the record.
    EXPECT_GE(cookieAt, CalendarDaysLater(before, 30));
    EXPECT_LE(cookieAt, CalendarDaysLater(after, 30));
    const std::string date = platform::http::FormatHttpDate(cookieAt);
    // When the session slides, OVAUTH comes first and OVCSRF second, the reverse of the sign-in
    // order.
    EXPECT_EQ(lines[0],
              "OVAUTH=" + s.key + "; Path=/; Expires=" + date + "; HttpOnly; Secure; SameSite=Lax");
    EXPECT_EQ(lines[1], "OVCSRF=" + s.csrf + "; Path=/; Expires=" + date + "; Secure; SameSite=Lax");

    // The next request of the same day changes nothing more.
    const auto again = client_->Get("/api/auth/session", s.Headers(false));
    // The clock is still at the same shifted instant, so no second slide happens.
    EXPECT_FALSE(again.HasHeader("Set-Cookie"));
    EXPECT_EQ(record(s.key).at("expires").as_int64(), newExpires);
  }
  {
    // Past its end the session is refused even while Redis still holds it.
    ClockShift pastTheEnd(expires + 40 * kDay - realNow());
    // The record's TTL counts real time, so the record is still there; only the shifted clock, 40
    // days past its expires field, gets it refused.
    EXPECT_EQ(client_->Get("/api/auth/session", s.Headers(false)).status, 401);
  }
}

TEST_F(AuthApiTest, SignOutRedirectsAndDeletesTheCookies) {
  const SignedIn s = signIn(addUser("logout").Email);
  ASSERT_EQ(s.res.status, 200);
  // Without a session, logout is refused before anything is deleted.
  EXPECT_EQ(client_->Post("/api/auth/logout", "").status, 401);

  const auto res = client_->Post("/api/auth/logout", "", s.Headers());
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.Header("Location"), "/");
  // Both cookies are cleared with empty values and the epoch as Expires; in these lines both carry
  // HttpOnly and neither carries Secure.
  const std::vector<std::string> want = {
      "OVCSRF=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax",
      "OVAUTH=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax"};
  EXPECT_EQ(res.Headers("Set-Cookie"), want);
  EXPECT_TRUE(record(s.key).empty());

  const auto after = client_->Get("/api/auth/session", s.Headers());
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, kNotAuthorized);
}

TEST_F(AuthApiTest, RequestsWithoutALiveSessionOrAccount) {
  EXPECT_EQ(client_->Get("/api/auth/session").body, kNotAuthorized);
  // 405 rather than 401: the path is known but takes no POST.
  EXPECT_EQ(client_->Post("/api/auth/session", "").status, 405);  // neither auth router has it
  // A well-formed key that no record holds is refused like a missing cookie.
  const auto unknown = client_->Get(
      "/api/auth/session", {{"Cookie", "OVAUTH=" + orvalis::utils::NewUUID()}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, kNotAuthorized);

  // The account row vanished: the session goes too and the browser is told to forget it.
  const orvalis::User u = addUser("vanish");
  const SignedIn s = signIn(u.Email);
  ASSERT_EQ(s.res.status, 200);
  // The account row is deleted directly, leaving its session record in Redis.
  ASSERT_TRUE(env->db.Pool()->Exec("DELETE FROM users WHERE id = ?", {u.ID}));
  const auto res = client_->Get("/api/auth/session", s.Headers());
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, kNotAuthorized);
  // Two clearing cookies are sent, and the record is removed as well.
  EXPECT_EQ(res.Headers("Set-Cookie").size(), 2u);
  EXPECT_TRUE(record(s.key).empty());
}

TEST_F(AuthApiTest, SessionsListShowsHandlesNotSecrets) {
  const orvalis::User ann = addUser("ann");
  const orvalis::User bob = addUser("bob");
  // Two sessions of Ann's, from a desktop browser and a phone, plus one of Bob's that must not
  // appear in her list.
  const SignedIn chrome = signIn(
      ann.Email, "",
      {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                      "Gecko) Chrome/120.0.0.0 Safari/537.36"}});
  const SignedIn phone = signIn(
      ann.Email, "",
      {{"User-Agent", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 "
                      "(KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1"}});
  const SignedIn other = signIn(bob.Email);
  ASSERT_EQ(chrome.res.status, 200);
  ASSERT_EQ(phone.res.status, 200);
  ASSERT_EQ(other.res.status, 200);

  const auto res = client_->Get("/api/users/sessions", chrome.Headers(false));
  ASSERT_EQ(res.status, 200);
  // No raw session key, no other session's CSRF token and nothing of Bob's may appear in the body.
  for (const std::string& secret : {chrome.key, phone.key, phone.csrf, other.key, bob.ID}) {
    EXPECT_EQ(res.body.find(secret), std::string::npos) << secret;
  }
  const auto list = boost::json::parse(res.body).as_array();
  ASSERT_EQ(list.size(), 2u);
  int seen = 0;
  for (const auto& v : list) {
    const auto& o = v.as_object();
    EXPECT_EQ(o.at("user_id").as_string(), ann.ID);
    // Each entry's key is the SHA-256 handle of the raw key; only the session making the request
    // sees its CSRF token, and the other shows an empty one.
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
  // Bits 1 and 2 record that both of Ann's sessions were found.
  EXPECT_EQ(seen, 3) << res.body;
}

TEST_F(AuthApiTest, DisplayNamesOfThePlatform) {
  const orvalis::User u = addUser("ua");
  struct Case {
    const char* ua;
    const char* device;
    const char* browser;
  };
  // No header gives "Unknown" for both names; a crawler agent gives empty names; Edge on Windows
  // has no browser name; an old Android browser is "Android" for both; a Chrome OS agent keeps
  // Chrome.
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
    // An empty case sends no User-Agent header at all rather than an empty one.
    if (*c.ua != '\0') {
      h.emplace_back("User-Agent", c.ua);
    }
    const SignedIn s = signIn(u.Email, "", h);
    ASSERT_EQ(s.res.status, 200) << c.ua;
    const auto rec = record(s.key);
    EXPECT_EQ(rec.at("device_id").as_string(), c.device) << c.ua;
    EXPECT_EQ(rec.at("browser").as_string(), c.browser) << c.ua;
  }
}

TEST_F(AuthApiTest, RemoteSignOutEndsOnlyOwnSessions) {
  const orvalis::User ann = addUser("remote");
  const SignedIn mine = signIn(ann.Email);
  const SignedIn again = signIn(ann.Email);
  const SignedIn bobs = signIn(addUser("victim").Email);
  ASSERT_EQ(bobs.res.status, 200);

  // Another user's handle, the raw key instead of a handle, an unknown handle: nothing ends.
  for (const std::string& handle :
       {orvalis::utils::HashSha256(bobs.key), again.key, std::string(64, 'a')}) {
    // Bob's handle, Ann's other raw key in place of a handle, and 64 'a's each get 200 with an
    // empty body, the same answer as a real sign-out, and no session ends.
    const auto res =
        client_->Post("/api/users/sessions/" + handle + "/log-out", "", mine.Headers());
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
  }
  EXPECT_EQ(client_->Get("/api/auth/session", bobs.Headers()).status, 200);
  EXPECT_EQ(client_->Get("/api/auth/session", again.Headers()).status, 200);

  // Ending the session in use: the browser still sends the cookies, the next request is refused.
  const auto res = client_->Post(
      "/api/users/sessions/" + orvalis::utils::HashSha256(mine.key) + "/log-out", "", mine.Headers());
  // The handle of the session making the request.
  EXPECT_EQ(res.status, 200);
  // The cookies the browser still sends are refused once the session has ended, while Ann's other
  // session keeps working.
  EXPECT_EQ(client_->Get("/api/auth/session", mine.Headers()).status, 401);
  EXPECT_EQ(client_->Get("/api/auth/session", again.Headers()).status, 200);
}

TEST_F(AuthApiTest, DeleteUserSessionsEndsThemAll) {
  const orvalis::User u = addUser("purge");
  const SignedIn a = signIn(u.Email);
  const SignedIn b = signIn(u.Email);
  const SignedIn other = signIn(addUser("bystander").Email);
  // An empty result means success: both of the user's sessions are gone and the bystander's record
  // remains.
  EXPECT_FALSE(DeleteUserSessions(env->app, u));
  EXPECT_TRUE(record(a.key).empty());
  EXPECT_TRUE(record(b.key).empty());
  EXPECT_FALSE(record(other.key).empty());
}

TEST_F(AuthApiTest, FailingRandomSourceAnswersInsteadOfDropping) {
  const orvalis::User u = addUser("rand");
  // Fields in RAND_METHOD order: seed, bytes, cleanup, add, pseudorand, status; both byte sources
  // and status report failure.
  static RAND_METHOD failing = {
      nullptr, [](unsigned char*, int) { return 0; }, nullptr, nullptr,
      [](unsigned char*, int) { return 0; }, [] { return 0; }};
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  const SignedIn s = signIn(u.Email);
  // The default method is restored right after the request, before any assertion could end the
  // test with the failing one still installed.
  RAND_set_rand_method(RAND_OpenSSL());
  // Failing to generate keys or tokens gives 500 with no cookies rather than a dropped connection.
  EXPECT_EQ(s.res.status, 500);
  EXPECT_EQ(s.res.body, "failed to log in\n");
  EXPECT_FALSE(s.res.HasHeader("Set-Cookie"));
}

TEST_F(AuthApiTest, ClientOverIpv6IsRecordedWithoutBracketsOrPort) {
  // A second listener for the same app on the IPv6 loopback; the test is skipped where it cannot
  // bind.
  auto v6 = env->app.Server.Launch("[::1]:0");
  if (!v6) {
    GTEST_SKIP() << "no IPv6 loopback: " << v6.error();
  }
  HttpClient client((*v6)->Port(), "::1");
  const SignedIn s = signIn(addUser("ipv6").Email, "", {}, &client);
  ASSERT_EQ(s.res.status, 200) << s.res.body;
  // The address is recorded bare, with no brackets or port.
  EXPECT_EQ(record(s.key).at("ip").as_string(), "::1");
}

TEST_F(AuthApiTest, AccountMadeByTheCommandLineSignsIn) {
  const TempDir wd("ov-auth-cli");
  fs::create_directories(wd.path() / "config");
  // A working directory with a config naming the suite's database and Redis, for the binary's own
  // run.
  std::ofstream(wd.path() / "config" / "config.json")
      << R"({"SqlSettings":{"DataSource":")" << env->db.DataSource()
      << R"(","DriverName":"mysql"},"RedisSettings":{"Address":")"
      << RedisAddress() << R"("}})";
  const std::string name = UniqueName("cli");
  // The address has capitals in the local part and the domain; the run is bounded to 120 seconds.
  const auto made = RunProcess(
      {OrvalisBinary(), "user", "create", "--username", name, "--email",
       "Cli." + name + "@Example.ORG", "--password", kPassword, "--firstname", "Cli",
       "--lastname", "User", "--role", "system_user"},
      wd.str(), std::chrono::seconds(120));
  ASSERT_EQ(made.status, 0) << made.err;

  // Signing in with yet another casing works, and the stored address comes back fully lower-case.
  const SignedIn s = signIn("CLI." + name + "@example.org");
  ASSERT_EQ(s.res.status, 200) << s.res.body;
  const auto user = boost::json::parse(s.res.body).as_object();
  EXPECT_EQ(user.at("email").as_string(), "cli." + name + "@example.org");
}

TEST_F(AuthApiTest, UnreachableRedis) {
  const orvalis::User u = addUser("noredis");
  TempDir dir("ov-auth-noredis");
  orvalis::App app;
  app.ConfigStore.Config->SetDefaults();
  platform::redis::Options dead;
  // Port 1 on the loopback; New still succeeds, as the assertion below requires, even though
  // nothing listens there.
  dead.Address = "127.0.0.1:1";  // nothing listens there
  auto client = platform::redis::Client::New(dead);
  ASSERT_TRUE(client) << client.error();
  app.Store.Auth = std::make_shared<orvalis::redisstore::redisRepository>(*client);
  // The suite's user store, so the account and the password check are real and only the session
  // store fails.
  app.Store.User = env->app.Store.User;
  app.Server = orvalis::NewServer();
  app.Server.FrontendDir = dir.str();
  orvalis::InitAPI(app);
  auto server = app.Server.Launch("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  HttpClient http((*server)->Port());

  // A session store that cannot be reached is the service's state, not a fault of the sign-in.
  const SignedIn s = signIn(u.Email, "", {}, &http);
  // 503 with Retry-After 2 and no cookies.
  EXPECT_EQ(s.res.status, 503);
  EXPECT_EQ(s.res.body, "Service unavailable\n");
  EXPECT_EQ(s.res.Header("Retry-After"), "2");
  EXPECT_FALSE(s.res.HasHeader("Set-Cookie"));
  // A session check against the unreachable store is answered 401.
  const auto session = http.Get("/api/auth/session", {{"Cookie", "OVAUTH=x"}});
  EXPECT_EQ(session.status, 401);
  EXPECT_EQ(session.body, kNotAuthorized);
}

// A server of its own over the suite's stores, so that the failures it counts touch no other
// test.
struct OwnServer {
  // Members are destroyed in reverse order: the server first, then the app, then the directory it
  // serves from.
  orvalis::testing::TempDir dir{"ov-auth-own"};
  orvalis::App app;
  std::unique_ptr<platform::http::HttpServer> server;
};

// A server with its own App, limits and failure counters, sharing the suite's session and user
// stores so that accounts and sessions carry over; returns nullptr if it cannot listen.
std::unique_ptr<OwnServer> serverWith(ApiEnv& env, const orvalis::AppLimits& limits) {
  auto own = std::make_unique<OwnServer>();
  own->app.Limits = limits;
  own->app.ConfigStore.Config->SetDefaults();
  own->app.Store.Auth = env.app.Store.Auth;
  own->app.Store.User = env.app.Store.User;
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
  auto own = serverWith(*env, limits);
  ASSERT_NE(own, nullptr);
  HttpClient http(own->server->Port());
  const orvalis::User ann = addUser("locked");
  const orvalis::User bob = addUser("neighbour");
  auto wrongPassword = [&] {
    return http.Post("/api/auth/login", LoginBody(ann.Email, "Correct horse 2!")).status;
  };

  // A success forgets the failures before it.
  EXPECT_EQ(wrongPassword(), 401);
  // Two failures, then a success that resets the address's count, then three more failures that
  // reach the limit of 3.
  EXPECT_EQ(wrongPassword(), 401);
  EXPECT_EQ(signIn(ann.Email, "", {}, &http).res.status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wrongPassword(), 401) << i;

  // Locked now, the right password included, before any password check; the same address
  // typed in capitals is the same address, and another account signs in as usual.
  const std::uint64_t rounds = platform::crypto::CheckedRounds();
  std::string shouted = ann.Email;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The exact address and the fully upper-case one are both refused with 429 and no cookie.
  for (const std::string& typed : {ann.Email, shouted}) {
    const SignedIn locked = signIn(typed, "", {}, &http);
    EXPECT_EQ(locked.res.status, 429) << typed;
    EXPECT_EQ(locked.res.body, "Too many requests\n");
    EXPECT_FALSE(locked.res.HasHeader("Set-Cookie"));
  }
  // Comparing the counter before and after shows that the locked attempts did no password work.
  EXPECT_EQ(platform::crypto::CheckedRounds(), rounds);
  // Bob's address has no failures, and the client limit of 100 is far off.
  EXPECT_EQ(signIn(bob.Email, "", {}, &http).res.status, 200);

  {
    // 110 seconds on is still inside the 120-second lockout; 121 below is past it.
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
  auto own = serverWith(*env, limits);
  ASSERT_NE(own, nullptr);
  HttpClient http(own->server->Port());
  const orvalis::User bob = addUser("client");
  // Each guess uses a different unknown address, so only the per-client count grows.
  auto guess = [&](int i) {
    const std::string address = "guess" + std::to_string(i) + "-" + bob.Email;
    return http.Post("/api/auth/login", LoginBody(address, kPassword)).status;
  };
  // Three addresses guessed from one client, a success between them: the success forgets
  // nothing of the client's, which is then locked for every address.
  EXPECT_EQ(guess(0), 401);
  EXPECT_EQ(guess(1), 401);
  // The success does not reset the client's count: the third guess after it reaches the limit of
  // 3.
  EXPECT_EQ(signIn(bob.Email, "", {}, &http).res.status, 200);
  EXPECT_EQ(guess(2), 401);
  // Now even the correct password for a real account is refused from this client.
  const SignedIn locked = signIn(bob.Email, "", {}, &http);
  EXPECT_EQ(locked.res.status, 429);
  EXPECT_EQ(locked.res.body, "Too many requests\n");
  const ClockShift after(121);
  EXPECT_EQ(signIn(bob.Email, "", {}, &http).res.status, 200);
}

// Behind a trusted proxy the client is the address it forwards for: the session records it,
// the throttle counts it, and each failure is logged with it (never with the password).
TEST_F(AuthApiTest, BehindATrustedProxyTheForwardedClientCounts) {
  orvalis::AppLimits limits;
  limits.LoginFailuresPerAddress = 100;
  limits.LoginFailuresPerClient = 3;
  limits.LoginFailureWindowSeconds = 60;
  limits.LoginLockoutSeconds = 120;
  auto own = serverWith(*env, limits);
  ASSERT_NE(own, nullptr);
  // Trusts the loopback address the test client connects from.
  auto proxies = platform::http::TrustedProxies::Parse("127.0.0.1");
  ASSERT_TRUE(proxies);
  own->app.Server.TrustedProxies = *proxies;
  HttpClient http(own->server->Port());
  const orvalis::User ann = addUser("proxied");
  const auto via = [](const std::string& chain) { return HeaderList{{"X-Forwarded-For", chain}}; };

  // What the client wrote itself, left of what the proxy appended, is not believed.
  const SignedIn s = signIn(ann.Email, "", via("198.51.100.1, 203.0.113.5"), &http);
  ASSERT_EQ(s.res.status, 200) << s.res.body;
  // Only the last entry, the one the trusted proxy appended, is taken as the client.
  EXPECT_EQ(record(s.key).at("ip").as_string(), "203.0.113.5");

  const std::string wrongPassword = "Wrong horse 9!";
  // Captures the server's log output while it is alive.
  StderrCapture log;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(http.Post("/api/auth/login", LoginBody(ann.Email, wrongPassword),
                        via("203.0.113.5"))
                  .status,
              401)
        << i;
  }
  // An address typed with a line break cannot forge a log line of its own.
  EXPECT_EQ(http.Post("/api/auth/login", LoginBody("forged\nline@example.org", wrongPassword),
                      via("203.0.113.8"))
                .status,
            401);
  const std::string lines = log.Text();
  // The line break in the address is written as '?'.
  EXPECT_NE(lines.find("forged?line@example.org"), std::string::npos) << lines;
  // Before a logger is installed a line is its format and its values.
  EXPECT_NE(lines.find("sign-in failed for address"), std::string::npos) << lines;
  // The values are logged as a JSON array of the address and the client.
  EXPECT_NE(lines.find("[\"" + ann.Email + "\",\"203.0.113.5\"]"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(wrongPassword), std::string::npos) << lines;
  // That client is locked; another one behind the same proxy is not.
  EXPECT_EQ(signIn(ann.Email, "", via("203.0.113.5"), &http).res.status, 429);
  EXPECT_EQ(signIn(ann.Email, "", via("203.0.113.6"), &http).res.status, 200);
}

// Failures for one address from many clients never lock its owner out: the client that
// failed is locked for that address, a client that has not failed signs in, and clients that
// failed are only spaced out.
TEST_F(AuthApiTest, NobodyCanLockAnotherPersonOut) {
  orvalis::AppLimits limits;
  limits.LoginFailuresPerAddress = 3;
  limits.LoginFailuresPerClient = 100;
  limits.LoginFailureWindowSeconds = 600;
  limits.LoginLockoutSeconds = 600;
  auto own = serverWith(*env, limits);
  ASSERT_NE(own, nullptr);
  auto proxies = platform::http::TrustedProxies::Parse("127.0.0.1");
  ASSERT_TRUE(proxies);
  own->app.Server.TrustedProxies = *proxies;
  HttpClient http(own->server->Port());
  const orvalis::User ann = addUser("victim");
  const auto from = [](const std::string& client) {
    return HeaderList{{"X-Forwarded-For", client}};
  };
  const auto wrong = [&](const std::string& client) {
    return http.Post("/api/auth/login", LoginBody(ann.Email, "Wrong horse 9!"), from(client))
        .status;
  };
  // Three failures from .10 reach the per-address limit, but only that client is locked for Ann:
  // .11 still signs in.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wrong("203.0.113.10"), 401) << i;
  EXPECT_EQ(signIn(ann.Email, "", from("203.0.113.10"), &http).res.status, 429);
  EXPECT_EQ(signIn(ann.Email, "", from("203.0.113.11"), &http).res.status, 200);

  // Many clients, one failure each: none of them is refused its first try.
  for (int i = 20; i < 30; ++i) {
    // Ten more clients fail once each, well past 3 failures in total, and none of them is refused.
    EXPECT_EQ(wrong("203.0.113." + std::to_string(i)), 401) << i;
  }
  // One of them trying again must wait; a client that has not failed gets in at once.
  EXPECT_EQ(signIn(ann.Email, "", from("203.0.113.20"), &http).res.status, 429);
  EXPECT_EQ(signIn(ann.Email, "", from("203.0.113.12"), &http).res.status, 200);
}

// Wrong codes at enrolment and at switching the factor off count like wrong codes at sign-in.
TEST_F(AuthApiTest, WrongTwoFactorCodesOutsideSignInAreThrottledToo) {
  orvalis::AppLimits limits;
  // The window and the lockout keep their AppLimits defaults.
  limits.LoginFailuresPerAddress = 3;
  limits.LoginFailuresPerClient = 100;
  auto own = serverWith(*env, limits);
  ASSERT_NE(own, nullptr);
  HttpClient http(own->server->Port());
  const orvalis::User u = addUser("guessed", true);
  // A session made on the suite's server; the own server shares the session store, so it accepts
  // the session.
  const HeaderList auth = env->SignIn(u);
  const std::string code = TotpCode(orvalis::utils::Now());
  // The same first five digits with the last one changed, so the code is wrong.
  const std::string wrong = code.substr(0, 5) + (code.back() == '0' ? "1" : "0");
  // Wrong codes for switching off and for enrolment fail with 400 and are counted; the wrong code
  // at sign-in below is the third failure.
  EXPECT_EQ(http.Post("/api/users/mfa", R"({"Activate":false,"Token":")" + wrong + R"("})", auth)
                .status,
            400);
  EXPECT_EQ(http.Post("/api/users/mfa", R"({"Activate":true,"Token":")" + wrong + R"("})", auth)
                .status,
            400);
  EXPECT_EQ(signIn(u.Email, wrong, {}, &http).res.status, 401);
  // The limit is reached: neither the right code at sign-in nor at switching off gets through.
  EXPECT_EQ(signIn(u.Email, code, {}, &http).res.status, 429);
  // The request has no Activate key; the right code is refused with 429 and not applied.
  auto off = http.Post("/api/users/mfa", R"({"Token":")" + code + R"("})", auth);
  EXPECT_EQ(off.status, 429);
  EXPECT_EQ(off.body, "Too many requests\n");
  auto rows = env->Rows("SELECT mfa_active FROM users WHERE id = ?", {u.ID});
  ASSERT_EQ(rows.size(), 1u);
  // The second factor is still on.
  EXPECT_EQ(rows[0][0], "1");
}

// By default no proxy is trusted: the header is the client's own word and changes nothing.
TEST_F(AuthApiTest, WithoutTrustedProxiesForwardedForIsIgnored) {
  const SignedIn s =
      signIn(addUser("direct").Email, "", {{"X-Forwarded-For", "203.0.113.9"}});
  ASSERT_EQ(s.res.status, 200) << s.res.body;
  // The connection's own address is recorded.
  EXPECT_EQ(record(s.key).at("ip").as_string(), "127.0.0.1");
}

// Without MySQL the App has no stores: requests get answers, never a crash.
TEST(AuthApiWithoutStoresTest, AnswersWithErrors) {
  // An App with only a config and a server; no stores are set.
  TempDir dir("ov-auth-bare");
  orvalis::App app;
  app.ConfigStore.Config->SetDefaults();
  app.Server = orvalis::NewServer();
  app.Server.FrontendDir = dir.str();
  orvalis::InitAPI(app);
  auto server = app.Server.Launch("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  HttpClient client((*server)->Port());
  const auto login = client.Post("/api/auth/login", LoginBody("a@example.org", "x"));
  // Sign-in answers 500, and the session routes answer 401 even when a cookie and a token are
  // sent.
  EXPECT_EQ(login.status, 500);
  const HeaderList h{{"Cookie", "OVAUTH=x"}, {"X-CSRF-TOKEN", "y"}};
  EXPECT_EQ(client.Get("/api/auth/session", h).status, 401);
  EXPECT_EQ(client.Get("/api/users/sessions", h).status, 401);
  EXPECT_EQ(client.Post("/api/auth/logout", "", h).status, 401);
  orvalis::User nobody;
  nobody.ID = "x";
  // DeleteUserSessions returns an error carrying status 500.
  const auto err = DeleteUserSessions(app, nobody);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Status, 500);
}

}  // namespace
