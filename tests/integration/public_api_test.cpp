// Anonymous visitors over real HTTP, with no session: the link pass and its "password" cookie,
// protected trees, expiry at 00:00 UTC, the link view, downloads on a local and an S3 node with
// their report to the owner, and thumbnails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "app/pools.h"
#include "platform/crypto/bcrypt.h"
#include "shared/filestore/file_backend.h"
#include "store/auth_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/stderr_capture.h"
#include "support/upload_form.h"
#include "utils/clock.h"

namespace {

using namespace orvalis;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;

// The value of the "password" cookie that the answer sets; empty when it sets none.
std::string passCookie(const HttpResponse& res) {
  // Scans every Set-Cookie header. rfind with start position 0 only tests for a prefix, so only a
  // header that begins with "password=" matches.
  for (const std::string& line : res.Headers("Set-Cookie")) {
    // Cuts from after the nine characters of "password=" up to the first ';'. For example,
    // "password=abc; Path=/" gives "abc". With no ';', find returns npos and substr takes the rest
    // of the line.
    if (line.rfind("password=", 0) == 0) return line.substr(9, line.find(';') - 9);
  }
  // The empty result lets a test state that an answer set no pass by comparing with "".
  return "";
}

// Sends a key back the way a browser would, as the request's only cookie. A key that names no
// stored pass is sent just the same, which several tests rely on.
HeaderList withPass(const std::string& key) { return {{"Cookie", "password=" + key}}; }

// The top token and a child token of a link made over the API.
struct Tree {
  std::string top;
  std::vector<std::string> children;
};

// Each test signs the owner in afresh. It then talks to the one running server through two
// clients: one used with the owner's auth headers, and one that sends only what a test passes it.
class PublicApiTest : public orvalis::testing::LinkSuite {
 protected:
  // The environment starts once for the whole suite, with an S3 node beside the local root, so
  // every test makes its own items and links instead of relying on an empty store.
  static void SetUpTestSuite() { StartEnv({.s3Node = true, .workDir = ""}); }

  void SetUp() override { SignInOwner("Olga", "Owner"); }
  // Tests that move the server clock would otherwise leave the shifted time in place for the next
  // test.
  void TearDown() override { utils::SetClockOffsetForTests(0); }

  // A link made by the owner; the answer's token.
  std::string link(const File& item, bool protect = false, const std::string& password = "",
                   const std::string& expiration = "", bool download = true,
                   bool upload = false) {
    // Every share field is spelled out. The Message "hello" is read back by the folder-listing
    // test.
    const std::string body = boost::json::serialize(boost::json::object{
        {"Item", item.ID}, {"PasswordProtected", protect}, {"Password", password},
        {"Expiration", expiration}, {"Message", "hello"}, {"AllowDownload", download},
        {"AllowUpload", upload}});
    auto res = signedIn_.Post("/api/link/share", body, ownerAuth_);
    EXPECT_EQ(res.status, 200) << res.body;
    // On a failed share the test is already marked failed, and an empty token is returned instead
    // of parsing an error body.
    if (res.status != 200) return "";
    // The token comes back under lower-case "id", unlike the capitalised keys of the request.
    return std::string(boost::json::parse(res.body).at("id").as_string());
  }

  // The child links of an item in a tree.
  std::string childToken(const std::string& top, const File& item) {
    // Reads the store directly. The link of an item inside a tree is an external_share row whose
    // source is the top token, and its share_token is the child token.
    auto rows = env->Rows("SELECT share_token FROM external_share WHERE source = ? AND file_id = ?",
                          {top, item.ID});
    // Empty when no row matches; when several match, only the first is used.
    return rows.empty() ? "" : rows[0][0];
  }

  // The link view route, fetched anonymously with only the headers given.
  HttpResponse get(const std::string& token, const HeaderList& h = {}) {
    return visitor_.Get("/api/public/get/" + token, h);
  }

  // Separate clients keep the visitor from ever carrying the owner's auth headers; both point at
  // the suite's port.
  HttpClient signedIn_{env->Port()};
  HttpClient visitor_{env->Port()};
};

// An open folder link: the first visit, with no cookie at all, answers 200 and issues a new
// authorized pass.
TEST_F(PublicApiTest, AFirstVisitToAnOpenLinkSetsAnAuthorizedPassForItsTree) {
  const File folder = env->AddItem(owner_, env->root, "Open", true);
  const File inner = env->AddItem(owner_, folder, "a.txt", false, "abc");
  const std::string top = link(folder);

  auto first = get(top);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string key = passCookie(first);
  // The key must have exactly the length the server issues.
  ASSERT_EQ(key.size(), 36u);
  // Path "/", 24 hours, Secure, HttpOnly and SameSite=Lax, and nothing else.
  std::string cookie = first.Header("Set-Cookie");
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Expires="), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  // Expiry is carried by Expires alone, and with no Domain attribute the cookie stays bound to the
  // host that set it.
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Domain"), std::string::npos) << cookie;

  // The stored pass records the top token, not a child's, and is authorized because the link has
  // no password.
  auto pass = env->app.Store.Auth->GetPass(key);
  ASSERT_TRUE(pass) << pass.error().detail;
  EXPECT_EQ(pass->ShareToken, top);
  EXPECT_TRUE(pass->Authorized);

  // The pass opens the tree's other links without a new pass.
  auto again = get(childToken(top, inner), withPass(key));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(passCookie(again), "");
}

TEST_F(PublicApiTest, AProtectedTreeOpensWithItsPasswordGivenOnAnyLink) {
  const File folder = env->AddItem(owner_, env->root, "Locked", true);
  const File a = env->AddItem(owner_, folder, "a.txt", false, "a");
  const File b = env->AddItem(owner_, folder, "b.txt", false, "b");
  const std::string top = link(folder, true, "s3cret");

  // The first anonymous visit to a protected link is refused with 403 but still receives a key.
  // Sending that key back then gives 401 instead.
  auto first = get(top);
  EXPECT_EQ(first.status, 403);
  EXPECT_EQ(first.body, "Forbidden\n");
  const std::string unauthorized = passCookie(first);
  ASSERT_FALSE(unauthorized.empty());
  auto again = get(top, withPass(unauthorized));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, "Not authorized\n");

  // A wrong password is refused and sets no cookie.
  auto wrong = visitor_.Post("/api/auth/password",
                             R"({"id":")" + childToken(top, a) + R"(","password":"nope"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "Not authorized\n");
  EXPECT_EQ(passCookie(wrong), "");
  // A token that names no link answers 404 even with the tree's right password.
  auto unknown = visitor_.Post("/api/auth/password", R"({"ID":"0000","Password":"s3cret"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Not found\n");

  // The right password given on a child link, not on the top, issues the pass.
  auto right = visitor_.Post("/api/auth/password",
                             R"({"ID":")" + childToken(top, a) + R"(","Password":"s3cret"})");
  ASSERT_EQ(right.status, 200) << right.body;
  EXPECT_EQ(right.body, "\"success\"\n");
  const std::string key = passCookie(right);
  ASSERT_FALSE(key.empty());
  // That one pass opens the top and both children.
  for (const std::string& token : {top, childToken(top, a), childToken(top, b)}) {
    auto opened = get(token, withPass(key));
    EXPECT_EQ(opened.status, 200) << opened.body;
  }
}

TEST_F(PublicApiTest, ChangingOrAddingAPasswordShutsOutEarlierPasses) {
  const File open = env->AddItem(owner_, env->root, "was-open.txt", false, "x");
  const File locked = env->AddItem(owner_, env->root, "locked.txt", false, "y");
  const std::string openToken = link(open);
  const std::string lockedToken = link(locked, true, "first");

  // Two passes made before the update: one from an open visit, one from the right password on the
  // protected link.
  const std::string openPass = passCookie(get(openToken));
  auto given = visitor_.Post("/api/auth/password",
                             R"({"ID":")" + lockedToken + R"(","Password":"first"})");
  const std::string lockedPass = passCookie(given);
  ASSERT_EQ(get(lockedToken, withPass(lockedPass)).status, 200);

  // Each update marks the link protected with a new password and keeps AllowDownload true, so only
  // the password changes what a visitor sees.
  auto update = [&](const std::string& token, const std::string& password) {
    const std::string body = boost::json::serialize(boost::json::object{
        {"Token", token}, {"PasswordProtected", true}, {"Password", password},
        {"AllowDownload", true}});
    return signedIn_.Post("/api/link/update", body, ownerAuth_);
  };
  ASSERT_EQ(update(lockedToken, "second").status, 200);
  ASSERT_EQ(update(openToken, "now-locked").status, 200);
  // Both older passes now answer 401, whether the password was changed or newly added.
  EXPECT_EQ(get(lockedToken, withPass(lockedPass)).status, 401);
  EXPECT_EQ(get(openToken, withPass(openPass)).status, 401);
  // The new password issues a fresh pass that opens the link again.
  auto renewed = visitor_.Post("/api/auth/password",
                               R"({"ID":")" + lockedToken + R"(","Password":"second"})");
  EXPECT_EQ(get(lockedToken, withPass(passCookie(renewed))).status, 200);
}

TEST_F(PublicApiTest, ACookieWhosePassHasExpiredCountsAsNoCookie) {
  const File open = env->AddItem(owner_, env->root, "open.txt", false, "x");
  const File locked = env->AddItem(owner_, env->root, "closed.txt", false, "y");
  const std::string openToken = link(open);
  const std::string lockedToken = link(locked, true, "pw");
  const std::string key = passCookie(get(openToken));
  // Deleting the pass from the auth store leaves the cookie holding a key that names nothing.
  ASSERT_TRUE(env->app.Store.Auth->Delete(key));

  // An open link treats the dead key as if no cookie were sent. It answers 200 and issues a fresh
  // key that differs from the old one.
  auto reopened = get(openToken, withPass(key));
  EXPECT_EQ(reopened.status, 200) << reopened.body;
  const std::string fresh = passCookie(reopened);
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, key);
  ASSERT_TRUE(env->app.Store.Auth->Delete(fresh));
  // A protected link stays shut to a key that names no pass, as to a refused visitor's.
  auto refused = get(lockedToken, withPass(fresh));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Not authorized\n");
}

// Each refused visit hands out a key but stores nothing under it, so refusals never build up rows.
TEST_F(PublicApiTest, ARefusedVisitStoresNothing) {
  const File locked = env->AddItem(owner_, env->root, "nothing-stored.txt", false, "z");
  const std::string token = link(locked, true, "pw");
  // Three rounds show the same outcome each time.
  for (int visit = 0; visit < 3; ++visit) {
    auto first = get(token);
    EXPECT_EQ(first.status, 403);
    const std::string key = passCookie(first);
    ASSERT_EQ(key.size(), 36u);
    auto stored = env->app.Store.Auth->GetText(key);
    ASSERT_FALSE(stored);
    // The lookup must fail specifically as NotFound, not with some other store error.
    EXPECT_EQ(stored.error().kind, StoreError::Kind::NotFound);
    auto next = get(token, withPass(key));
    // The key sent back is refused with 401, and no replacement cookie is issued.
    EXPECT_EQ(next.status, 401);
    EXPECT_EQ(passCookie(next), "");
  }
  // The password still opens the link.
  auto given = visitor_.Post("/api/auth/password",
                             R"({"ID":")" + token + R"(","Password":"pw"})");
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(get(token, withPass(passCookie(given))).status, 200);
}

TEST_F(PublicApiTest, LinkPasswordGuessesWaitOnThePasswordPoolAndAreTurnedAwayWhenItIsFull) {
  // A pool of one worker and one waiting place, a fresh throttle that would let every guess in,
  // and a hash slow enough for the guesses to overlap.
  const auto savedGuards = env->app.workGuards;
  const AppLimits savedLimits = env->app.Limits;
  env->app.workGuards = NewWorkGuards();
  env->app.Limits.PasswordThreads = 1;
  env->app.Limits.PasswordQueue = 1;
  // With these failure limits far above 24, no guess is throttled. Each answer is then either 401
  // from the pool or 503 from a full pool.
  env->app.Limits.LoginFailuresPerAddress = 1000;
  env->app.Limits.LoginFailuresPerClient = 1000;
  // A bcrypt hash carries its own cost. The link's password is hashed at cost 11, so every guess
  // checked against it runs at cost 11, even after the cost is set back to 4 for later hashing.
  platform::crypto::SetBcryptCostForTests(11);
  const File locked = env->AddItem(owner_, env->root, "pooled.txt", false, "p");
  const std::string token = link(locked, true, "pooled-right");
  platform::crypto::SetBcryptCostForTests(4);

  // 24 concurrent guesses meet one worker and one waiting place, so most must be turned away while
  // the first ones are still hashing.
  constexpr int kGuesses = 24;
  std::vector<int> statuses(kGuesses, 0);
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuesses; ++i) {
    // i is captured by value and each thread writes only its own slot of statuses, so the vector
    // needs no lock; the token and env are only read.
    guessers.emplace_back([&, i] {
      // Each thread has its own client, so the guesses arrive over separate connections.
      HttpClient c(env->Port());
      statuses[i] = c.Post("/api/auth/password",
                           boost::json::serialize(boost::json::object{
                               {"ID", token}, {"Password", "guess" + std::to_string(i)}}))
                        .status;
    });
  }
  // Joining every thread first makes all the slots final before they are counted.
  for (auto& t : guessers) t.join();
  const auto busy = std::count(statuses.begin(), statuses.end(), 503);
  const auto refused = std::count(statuses.begin(), statuses.end(), 401);
  EXPECT_GE(busy, 1);
  EXPECT_GE(refused, 1);
  // No guess is right and none is throttled, so 503 and 401 must account for all 24.
  EXPECT_EQ(busy + refused, kGuesses);

  env->app.workGuards = savedGuards;
  env->app.Limits = savedLimits;
}

TEST_F(PublicApiTest, LinkPasswordGuessesAreThrottledByTreeAndByClient) {
  auto& limits = env->app.Limits;
  const AppLimits saved = limits;
  // At 3, three failures on one tree reach the limit.
  limits.LoginFailuresPerAddress = 3;
  const File folder = env->AddItem(owner_, env->root, "Guessed", true);
  const File inner = env->AddItem(owner_, folder, "in.txt", false, "in");
  const std::string top = link(folder, true, "right");
  const File other = env->AddItem(owner_, env->root, "untouched.txt", false, "u");
  const std::string untouched = link(other, true, "also-right");
  auto guess = [&](const std::string& token, const std::string& password) {
    return visitor_.Post("/api/auth/password", boost::json::serialize(boost::json::object{
                                                   {"ID", token}, {"Password", password}}));
  };
  // Three wrong passwords on the top token, each answered 401, use up the tree's allowance.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guess(top, "wrong" + std::to_string(i)).status, 401);
  // The tree is locked, on every one of its links, even for the right password.
  auto locked = guess(childToken(top, inner), "right");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "Too many requests\n");
  // A throttled answer sets no pass.
  EXPECT_EQ(passCookie(locked), "");
  EXPECT_EQ(guess(top, "right").status, 429);
  // Another tree is not.
  EXPECT_EQ(guess(untouched, "also-right").status, 200);

  // A client that fails too often is locked out of every link.
  limits.LoginFailuresPerAddress = 100;
  // The same client already has failures from above. With a per-client limit of 1, its first and
  // correct guess on a brand-new link is refused with 429.
  limits.LoginFailuresPerClient = 1;
  const File third = env->AddItem(owner_, env->root, "third.txt", false, "t");
  const std::string thirdToken = link(third, true, "third-right");
  EXPECT_EQ(guess(thirdToken, "third-right").status, 429);
  // Puts the suite's limits back for later tests.
  limits = saved;
}

// Failures on a tree from other clients never lock out a visitor with the password: the
// client that failed is locked for that tree, the others are only spaced out once they fail
// themselves, and one that never failed gets in at once.
TEST_F(PublicApiTest, NobodyCanLockARightfulVisitorOutOfALink) {
  auto& limits = env->app.Limits;
  const AppLimits saved = limits;
  limits.LoginFailuresPerAddress = 3;
  limits.LoginFailuresPerClient = 100;
  const auto savedProxies = env->app.Server.TrustedProxies;
  auto proxies = platform::http::TrustedProxies::Parse("127.0.0.1");
  ASSERT_TRUE(proxies);
  env->app.Server.TrustedProxies = *proxies;
  const File file = env->AddItem(owner_, env->root, "wanted.txt", false, "w");
  const std::string token = link(file, true, "right");
  auto guess = [&](const std::string& client, const std::string& password) {
    return visitor_
        .Post("/api/auth/password",
              boost::json::serialize(boost::json::object{{"ID", token}, {"Password", password}}),
              {{"X-Forwarded-For", client}})
        .status;
  };
  // Three failures from one client reach the limit of 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guess("203.0.113.10", "wrong"), 401) << i;
  // That client is now refused even with the right password.
  EXPECT_EQ(guess("203.0.113.10", "right"), 429);
  // A client that never failed gets in at once with the right password.
  EXPECT_EQ(guess("203.0.113.11", "right"), 200);

  // Many clients, one failure each: none is refused its first try, and a client that has
  // not failed still gets in while those that did must wait.
  for (int i = 20; i < 30; ++i) EXPECT_EQ(guess("203.0.113." + std::to_string(i), "no"), 401) << i;
  // A client with one failure must now wait, so its right password is answered 429.
  EXPECT_EQ(guess("203.0.113.20", "right"), 429);
  // Client 12 never failed and gets in, although the tree has seen 3 + 10 = 13 failures in all.
  EXPECT_EQ(guess("203.0.113.12", "right"), 200);
  // Restores the proxy list and limits for later tests.
  env->app.Server.TrustedProxies = savedProxies;
  limits = saved;
}

// A pass belongs to one tree. Visiting open tree b with a's pass replaces it with a pass for b,
// after which a answers 401.
TEST_F(PublicApiTest, AnOpenLinkOfAnotherTreeReplacesThePass) {
  const File locked = env->AddItem(owner_, env->root, "tree-a.txt", false, "a");
  const File open = env->AddItem(owner_, env->root, "tree-b.txt", false, "b");
  const std::string a = link(locked, true, "pw");
  const std::string b = link(open);
  const std::string passA =
      passCookie(visitor_.Post("/api/auth/password", R"({"ID":")" + a + R"(","Password":"pw"})"));
  auto onB = get(b, withPass(passA));
  EXPECT_EQ(onB.status, 200);
  const std::string passB = passCookie(onB);
  ASSERT_FALSE(passB.empty());
  EXPECT_EQ(get(a, withPass(passB)).status, 401);
}

TEST_F(PublicApiTest, ALinkWorksUntilItsExpiryDayBeginsInUTC) {
  const File file = env->AddItem(owner_, env->root, "dated.txt", false, "bytes");
  // Day D is 2031-05-10; 00:00:00 UTC of it is 1936137600.
  constexpr std::int64_t kDayStarts = 1936137600;
  // An expiry given as an ISO date, which takes effect on the day described in the comment above.
  const std::string token = link(file, false, "", "2031-05-10");
  // The same file with a date in another format; that link is expected to answer 404 at any time.
  const std::string bad = link(file, false, "", "10/05/2031");
  const struct {
    std::int64_t at;
    int status;
  } cases[] = {{kDayStarts - 1, 200}, {kDayStarts, 200}, {kDayStarts + 1, 404}};
  for (const auto& c : cases) {
    // Each case pins the server clock to one exact second.
    utils::FreezeClockForTests(c.at);
    auto shown = get(token);
    EXPECT_EQ(shown.status, c.status) << c.at << ": " << shown.body;
    // The download route follows the same expiry as the view.
    auto downloaded = visitor_.Get("/api/public/download/" + token);
    EXPECT_EQ(downloaded.status, c.status) << c.at;
    if (c.status == 404) {
      // An expired link answers "Not Found", capitalised unlike the "Not found" of an unknown
      // token, and the exact body is asserted.
      EXPECT_EQ(shown.body, "Not Found\n");
      // Thumbnails of an expired link are refused with the same body.
      auto thumb = visitor_.Get("/api/public/thumbnails/" + token);
      EXPECT_EQ(thumb.status, 404);
      EXPECT_EQ(thumb.body, "Not Found\n");
    }
  }
  EXPECT_EQ(get(bad).status, 404);
}

// A folder view lists only its direct children, and none of them carries children of its own.
TEST_F(PublicApiTest, AFolderListsItsDirectChildrenAndAFileNone) {
  const File folder = env->AddItem(owner_, env->root, "Album", true);
  const File sub = env->AddItem(owner_, folder, "Sub", true);
  const File deep = env->AddItem(owner_, sub, "deep.txt", false, "d");
  const File photo = env->AddItem(owner_, folder, "photo.txt", false, "p");
  const File empty = env->AddItem(owner_, env->root, "Empty", true);
  const std::string top = link(folder);

  auto shown = get(top);
  ASSERT_EQ(shown.status, 200) << shown.body;
  auto v = boost::json::parse(shown.body).as_object();
  EXPECT_EQ(v.at("ID").as_string(), top);
  EXPECT_EQ(v.at("Message").as_string(), "hello");
  // The owner's first and last names come with the view, although the visitor is anonymous.
  EXPECT_EQ(v.at("User").at("Name").as_string(), owner_.Name);
  EXPECT_EQ(v.at("User").at("LastName").as_string(), "Owner");
  std::set<std::string> children;
  for (const auto& c : v.at("Children").as_array()) {
    // Children are compared as a set of "token|name" strings, so their order in the answer does
    // not matter.
    children.insert(std::string(c.at("ID").as_string()) + "|" + std::string(c.at("Name").as_string()));
    // A child's own Children is null, so deep.txt inside Sub never shows up.
    EXPECT_TRUE(c.at("Children").is_null());
  }
  EXPECT_EQ(children, (std::set<std::string>{childToken(top, sub) + "|Sub",
                                             childToken(top, photo) + "|photo.txt"}));
  (void)deep;

  // A file's Children is null, while an empty folder's is an empty array; the two cases differ by
  // JSON type.
  auto file = boost::json::parse(get(childToken(top, photo)).body);
  EXPECT_TRUE(file.at("Children").is_null());
  auto none = boost::json::parse(get(link(empty)).body);
  ASSERT_TRUE(none.at("Children").is_array());
  EXPECT_TRUE(none.at("Children").as_array().empty());
}

// The file's bytes through the public route: from a local node, or from the S3 store's address.
std::string fetchPublic(HttpClient& client, const std::string& token, HttpResponse* first) {
  auto res = client.Get("/api/public/download/" + token);
  *first = res;
  // On any status other than 307, a 200 returns the body. Anything else returns the body wrapped
  // in angle brackets, so a failure shows up as a mismatched string carrying the error text.
  if (res.status != 307) return res.status == 200 ? res.body : "<" + res.body + ">";
  // On 307 the bytes are read from the address in the Location header.
  return orvalis::testing::ReadRedirectTarget(res.Header("Location"));
}

TEST_F(PublicApiTest, DownloadsServeTheBytesOnEachNodeAndTellTheOwner) {
  // Runs once on the local root and once on the S3 root; SCOPED_TRACE names the node in any
  // failure.
  for (const File* root : {&env->root, &*env->s3Root}) {
    SCOPED_TRACE(root->Storage);
    const std::string content = "public bytes on " + root->Storage;
    // The name holds a control byte and CR LF. The header asserted below replaces each with '_' in
    // filename and percent-encodes each in filename*.
    const File file = env->AddItem(owner_, *root, "re\x01port\r\n.txt", false, content);
    const std::string token = link(file);
    HttpResponse first;
    EXPECT_EQ(fetchPublic(visitor_, token, &first), content);
    EXPECT_EQ(first.Header("Content-Disposition"),
              "attachment; filename=\"re_port__.txt\"; filename*=UTF-8''re%01port%0D%0A.txt");
    // Only the local node serves the bytes itself. A range of bytes=0-5 answers 206 with the first
    // six bytes, while the S3 node answers with a redirect.
    if (root == &env->root) {
      auto ranged = visitor_.Get("/api/public/download/" + token, {{"Range", "bytes=0-5"}});
      EXPECT_EQ(ranged.status, 206);
      EXPECT_EQ(ranged.body, content.substr(0, 6));
    } else {
      EXPECT_EQ(first.status, 307);
    }
    // The download activity is recorded under the owner, since the visitor has no user.
    auto activity = env->Rows(
        "SELECT user_id FROM activity WHERE item_id = ? AND type = 'file_download'", {file.ID});
    ASSERT_FALSE(activity.empty());
    EXPECT_EQ(activity[0][0], owner_.ID);
    auto notes = env->Rows(
        "SELECT receiver, message FROM notifications WHERE item_id = ? AND notification_type = ?",
        {file.ID, "file_public_download"});
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes[0][0], owner_.ID);
    // The notice is the item's display name, a fixed phrase and the link token.
    EXPECT_EQ(notes[0][1], file.DisplayName + " was downloaded from link: " + token);
  }
}

TEST_F(PublicApiTest, WithoutTheDownloadRightOnlyTheThumbnailIsServed) {
  const File picture = env->AddItem(owner_, env->root, "pic.png", false, "not really");
  // The thumbnail bytes are "thumb-bytes", 11 bytes long, which is the length passed to WriteFile.
  StringReader png(std::string("thumb-bytes"));
  auto& node = *env->app.FileStorageObjects.at(picture.Storage);
  ASSERT_TRUE(node.CreateDirectory("thumbnails"));
  // The thumbnail is written straight onto the item's node under thumbnails/<id>.jpg.
  ASSERT_TRUE(node.WriteFile("thumbnails/" + picture.ID + ".jpg", png, 11));
  // A link with AllowDownload false.
  const std::string token = link(picture, false, "", "", false);
  auto download = visitor_.Get("/api/public/download/" + token);
  // The file itself is refused, yet the thumbnail below is served.
  EXPECT_EQ(download.status, 404);
  EXPECT_EQ(download.body, "Not found\n");
  auto thumb = visitor_.Get("/api/public/thumbnails/" + token);
  EXPECT_EQ(thumb.status, 200);
  // The thumbnail is served as JPEG, though the item's name ends in .png.
  EXPECT_EQ(thumb.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumb.body, "thumb-bytes");
}

// Downloading a folder answers 200 with an empty body, and exactly one download activity is still
// recorded.
TEST_F(PublicApiTest, AFolderDownloadIsAnEmptyAnswerButStillReported) {
  const File folder = env->AddItem(owner_, env->root, "Folder", true);
  auto res = visitor_.Get("/api/public/download/" + link(folder));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(env->Rows("SELECT id FROM activity WHERE item_id = ? AND type = 'file_download'",
                      {folder.ID})
                .size(),
            1u);
}

TEST_F(PublicApiTest, AnItemDeletedForGoodIsAFileNotFound) {
  const File gone = env->AddItem(owner_, env->root, "gone.txt", false, "bytes");
  const std::string token = link(gone);
  ASSERT_EQ(visitor_.Get("/api/public/get/" + token).status, 200);
  // The trash route takes an array of IDs.
  const std::string ids = boost::json::serialize(boost::json::object{{"ID", {gone.ID}}});
  ASSERT_EQ(signedIn_.Post("/api/files/trash", ids, ownerAuth_).status, 200);
  // In the trash the link serves nothing at all.
  EXPECT_EQ(visitor_.Get("/api/public/get/" + token).body, "Not found\n");
  // Deleted for good, as the delete route leaves it: the record gone, the link row kept.
  env->Rows("DELETE FROM file_trash WHERE file_id = ?", {gone.ID});
  // With the file record gone and the external_share row kept, the token still names a link whose
  // item no longer exists.
  env->Rows("DELETE FROM file_cache WHERE id = ?", {gone.ID});
  // The view and thumbnail routes say "File not found", while download below keeps the plain "Not
  // found".
  for (const char* route : {"/api/public/get/", "/api/public/thumbnails/"}) {
    auto res = visitor_.Get(route + token);
    EXPECT_EQ(res.status, 404) << route;
    EXPECT_EQ(res.body, "File not found\n") << route;
  }
  auto download = visitor_.Get("/api/public/download/" + token);
  EXPECT_EQ(download.status, 404);
  EXPECT_EQ(download.body, "Not found\n");
}

TEST_F(PublicApiTest, UnknownTokensAreNotFound) {
  // A token that no external_share row holds is answered 404.
  auto res = get("feedfacefeedfacefeedfacefeedfacefeedface");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "Not found\n");
}

// The failures a visitor can cause are logged, but never with the token that names the link.
TEST_F(PublicApiTest, LinkTokensNeverReachTheLog) {
  const File lost = env->AddItem(owner_, env->root, "lost.txt", false, "gone soon");
  const std::string token = link(lost);
  const std::string guarded = link(env->AddItem(owner_, env->root, "g.txt", false, "g"), true,
                                   "right-password");
  // Only the stored bytes are removed; the record and the link stay, so the download and thumbnail
  // requests fail on the server side.
  ASSERT_TRUE(env->app.FileStorageObjects.at(lost.Storage)->RemoveFile(lost.ID));
  // Capture starts here, so only the four failing requests below are examined.
  orvalis::testing::StderrCapture log;
  EXPECT_NE(visitor_.Get("/api/public/download/" + token).status, 200);
  EXPECT_NE(visitor_.Get("/api/public/thumbnails/" + token).status, 200);
  // A cookie key that names no pass, on the protected link.
  EXPECT_NE(get(guarded, withPass("wrong")).status, 200);
  // The token plus one character names no link.
  EXPECT_EQ(get(token + "0").status, 404);
  const std::string logged = log.Text();
  // Neither token may appear anywhere in the captured text. Because token + "0" contains token,
  // this also covers the unknown one.
  EXPECT_EQ(logged.find(token), std::string::npos) << logged;
  EXPECT_EQ(logged.find(guarded), std::string::npos) << logged;
}

}  // namespace
