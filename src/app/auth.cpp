// Sign-in and the session checks every protected request goes through: credentials, the
// session record and its cookies, the CSRF comparison, the daily slide of the expiry and the
// current user.
#include <algorithm>
#include <chrono>
#include <map>
#include <shared_mutex>

#include <date/tz.h>

#include "app/app.h"
#include "app/auth.h"
#include "app/errors.h"
#include "app/pools.h"
#include "app/session_check.h"
#include "platform/crypto/bcrypt.h"
#include "platform/useragent/useragent.h"
#include "shared/mfa/mfa.h"
#include "store/auth_store.h"
#include "store/user_store.h"
#include "utils/clock.h"
#include "utils/lower_case.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

// The setting SessionLengthInDays as a whole number of days; the error text otherwise.
std::expected<std::int64_t, std::string> GetSessionLength(App& app);
// Whether a request on the session now would write it (a slide or an activity stamp).
bool SessionWriteDue(App& app, const SessionDetails& session);
// Moves the end of the session a full length ahead once a day; whether it did.
bool ExtendSessionExpiry(App& app, SessionDetails& session, platform::http::Response& w,
                         const platform::http::Request& r);
// Stamps the session's activity (at most once a minute), keeping its lifetime; whether written.
bool UpdateLastActivity(App& app, SessionDetails& session);

using platform::useragent::BrowserFamily;
using platform::useragent::OSFamily;

constexpr std::string_view kCsrfCookie = "OVCSRF";
constexpr std::string_view kCsrfHeader = "X-CSRF-TOKEN";
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSlack = 3600;  // an extended session outlives its Redis key by an hour
constexpr std::int64_t kActivityStep = 60;  // a session's activity stamp is rewritten this seldom
// Far beyond any sensible setting, and small enough that no date arithmetic overflows.
constexpr std::int64_t kMaxSessionDays = 100000;

const AppError kBadCredentials{"Enter a valid email or username and/or password.", 401};
const AppError kLoginFailed{"failed to log in", 500};
// The session store cannot be reached for now (a Redis primary being replaced): says nothing of
// the session, so it is no sign-out and no server fault; the client tries again shortly.
const AppError kSessionsUnavailable{"Service unavailable", 503};
const AppError kTooManyRequests{"Too many requests", 429};
const AppError kPasswordsBusy{"Service unavailable", 503};

// Longer than any address: what a throttle key keeps of the text typed, so that huge bodies
// cannot make its table huge.
constexpr std::size_t kMaxKeyText = 320;

// Display names of the families; a recognised family without an entry shows as "".
const std::map<OSFamily, std::string_view>& osNames() {
  static const std::map<OSFamily, std::string_view> names = {
      {OSFamily::Unrecognised, "Unknown"}, {OSFamily::WindowsPhone, "Windows Phone"},
      {OSFamily::Windows, "Windows"},      {OSFamily::MacOS, "Mac OS"},
      {OSFamily::IOS, "iOS"},              {OSFamily::Android, "Android"},
      {OSFamily::BlackBerry, "BlackBerry"}, {OSFamily::ChromeOS, "Chrome OS"},
      {OSFamily::Kindle, "Kindle"},        {OSFamily::WebOS, "webOS"},
      {OSFamily::Linux, "Linux"},
  };
  return names;
}

const std::map<BrowserFamily, std::string_view>& browserNames() {
  static const std::map<BrowserFamily, std::string_view> names = {
      {BrowserFamily::Unrecognised, "Unknown"},
      {BrowserFamily::Chrome, "Chrome"},
      {BrowserFamily::InternetExplorer, "Internet Explorer"},
      {BrowserFamily::Safari, "Safari"},
      {BrowserFamily::Firefox, "Firefox"},
      {BrowserFamily::AndroidBrowser, "Android"},
      {BrowserFamily::Opera, "Opera"},
      {BrowserFamily::BlackBerry, "BlackBerry"},
  };
  return names;
}

template <class Family>
std::string displayName(const std::map<Family, std::string_view>& names, Family f) {
  const auto it = names.find(f);
  return it == names.end() ? std::string() : std::string(it->second);
}

// Compares every byte whatever the first difference, so the timing tells nothing about how
// much of a guessed token was right.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^
                                              static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

// A whole decimal number with an optional sign, nothing else.
std::optional<std::int64_t> parseDays(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  for (const char c : digits) {
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

const date::time_zone* localZone() {
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      return date::current_zone();
    } catch (const std::exception& e) {
      ovlog::Error("time zone: %s", e.what());
      return nullptr;
    }
  }();
  return zone;
}

// The same local time of day `days` calendar days after `now`, in the server's zone.
std::int64_t calendarDaysAfter(std::int64_t now, std::int64_t days) {
  const date::time_zone* tz = localZone();
  if (tz == nullptr) {
    return now + days * kSecondsPerDay;
  }
  const auto local = tz->to_local(date::sys_seconds{std::chrono::seconds{now}});
  const auto day = date::floor<date::days>(local);
  const auto later = day + date::days{days} + (local - day);
  return tz->to_sys(later, date::choose::earliest).time_since_epoch().count();
}

// A random version-4 UUID in the given form, from the fallible random source: a sign-in must
// be able to answer when the source fails instead of dropping the connection.
std::expected<std::string, std::string> randomUUID(bool withHyphens) {
  auto token = utils::NewToken();
  if (!token) {
    return std::unexpected(token.error());
  }
  std::string h = token->substr(0, 32);
  h[12] = '4';
  constexpr std::string_view kVariant = "89ab";
  const char c = h[16];
  const int nibble = (c >= 'a') ? c - 'a' + 10 : c - '0';
  h[16] = kVariant[static_cast<std::size_t>(nibble & 3)];
  if (!withHyphens) {
    return h;
  }
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

platform::http::Cookie sessionCookie(std::string_view name, std::string value,
                                     std::int64_t expires, bool httpOnly) {
  platform::http::Cookie c;
  c.Name = std::string(name);
  c.Value = std::move(value);
  // Appended rather than assigned: GCC 12 at -O3 takes the assignment of a literal here for
  // an overlapping copy (a false -Wrestrict).
  c.Path.push_back('/');
  c.Expires = expires;
  c.Secure = true;
  c.HttpOnly = httpOnly;
  c.SameSite = "Lax";  // not sent on cross-site subrequests and form posts
  return c;
}

platform::http::Cookie deletingCookie(std::string_view name) {
  platform::http::Cookie c;
  c.Name = std::string(name);
  c.Path.push_back('/');  // as in sessionCookie
  c.Expires = 0;
  c.HttpOnly = true;
  c.SameSite = "Lax";
  return c;
}

// Text from a client as one log line: control characters (a forged line break) become "?".
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// One sign-in as the throttle sees it, under three keys: the address typed from this client
// (locked after LoginFailuresPerAddress failures), the client's network address (locked after
// LoginFailuresPerClient, whatever addresses it tries) and the address alone, counted over all
// clients, which never locks: its failures only space out the tries of clients that have
// failed themselves, so nobody can lock an owner out by failing under the owner's address.
// The attempts end when this goes out of scope, neutrally unless a failure or a success was
// recorded; a success forgets the address's failures, not the client's.
class SignInAttempt {
 public:
  SignInAttempt(App& app, std::string_view email, std::string_view client)
      : throttle_(app.Store.Counters.get(), app.workGuards->SignIns),
        now_(utils::Now()),
        email_(email.substr(0, kMaxKeyText)),
        clientText_(client),
        pair_{"pair:" + std::string(client.substr(0, kMaxKeyText)) + "\n" + std::string(email_),
              {app.Limits.LoginFailuresPerAddress, app.Limits.LoginFailureWindowSeconds,
               app.Limits.LoginLockoutSeconds}},
        address_{"address:" + std::string(email_),
                 {app.Limits.LoginFailuresPerAddress, app.Limits.LoginFailureWindowSeconds,
                  app.Limits.LoginLockoutSeconds, false}},
        client_{"client:" + std::string(client.substr(0, kMaxKeyText)),
                {app.Limits.LoginFailuresPerClient, app.Limits.LoginFailureWindowSeconds,
                 app.Limits.LoginLockoutSeconds}} {
    // A caller that cannot name the client is paced as one that has failed.
    const bool known = !client.empty();
    const bool clientFailed =
        !known || throttle_.Failures(client_.key, client_.limits, now_) > 0;
    admitted_ = (known ? client_.Begin(throttle_, now_) : true) && pair_.Begin(throttle_, now_) &&
                address_.Begin(throttle_, now_, clientFailed);
  }
  ~SignInAttempt() {
    const std::int64_t now = utils::Now();
    const AttemptOutcome clientOutcome =
        outcome_ == AttemptOutcome::Failed ? AttemptOutcome::Failed : AttemptOutcome::Neutral;
    address_.End(throttle_, outcome_, now);
    pair_.End(throttle_, outcome_, now);
    client_.End(throttle_, clientOutcome, now);
  }
  SignInAttempt(const SignInAttempt&) = delete;
  SignInAttempt& operator=(const SignInAttempt&) = delete;

  bool Admitted() const { return admitted_; }
  // Every refused password or code ends here: the line a self-hoster reads to spot and block
  // an attack. The address is as typed (cut, control characters masked), never the password.
  void Failed() {
    outcome_ = AttemptOutcome::Failed;
    ovlog::Warn("sign-in failed for address \"%s\" from client %s", printable(email_),
                clientText_);
  }
  void Succeeded() { outcome_ = AttemptOutcome::Succeeded; }

 private:
  SharedThrottle throttle_;
  std::int64_t now_;
  std::string_view email_, clientText_;
  ThrottleSlot pair_, address_, client_;
  bool admitted_ = false;
  AttemptOutcome outcome_ = AttemptOutcome::Neutral;
};

// Whether the token is an unused code of the secret; records its step when it is, so that
// the same code (or an older one) never passes again, even sent twice at once.
std::expected<bool, StoreError> useCode(UserStore& users, const User& user,
                                        std::string_view secret, std::string_view token) {
  auto step = mfa::MatchedStep(secret, token);
  if (!step) {
    ovlog::Error("%s", step.error());
    return false;
  }
  if (*step <= user.MfaLastStep) {
    ovlog::Error("two-factor code of an already used time step");
    return false;
  }
  return users.UseMfaStep(user, *step);
}

// Whether the looked-up record is an account that may sign in with a password at all.
bool mayPasswordSignIn(const User& user, const std::string& email) {
  // An address that no account holds comes back as the empty record.
  return user.DeactivatedAt == 0 && !user.ID.empty() && user.Email == email &&
         !user.Password.empty();
}

}  // namespace

std::expected<User, AppError> ValidateCredentials(App& app, const Credentials& in,
                                                  std::string_view client) {
  if (!app.Store.User) {
    ovlog::Error("sign-in: no users store");
    return std::unexpected(AppError{"Error", 500});
  }
  const std::string email = utils::LowerCase(in.Email);
  SignInAttempt attempt(app, email, client);
  if (!attempt.Admitted()) {
    ovlog::Warn("sign-in refused for a while: too many failures (client %s)", client);
    return std::unexpected(kTooManyRequests);
  }
  auto found = app.Store.User->FindByEmail(email);
  // The driver's text names the database server and goes to the log, never to a stranger.
  if (!found) return std::unexpected(FromStore(found.error(), kLoginFailed));
  const User& user = *found;
  // Unknown and deactivated addresses are checked against a stand-in hash of the same cost,
  // so the time of the answer does not tell which addresses hold accounts.
  auto& passwords = app.workGuards->Passwords(app.Limits);
  const bool account = mayPasswordSignIn(user, email);
  const std::string& hash = account ? user.Password : platform::crypto::DummyHash();
  const auto matched = passwords.Check(hash, in.Password);
  if (!matched) {
    ovlog::Warn("sign-in: too many password checks waiting");
    return std::unexpected(kPasswordsBusy);
  }
  if (!account || !*matched) {
    attempt.Failed();
    return std::unexpected(kBadCredentials);
  }
  if (!user.MfaActive) {
    attempt.Succeeded();
    return user;
  }
  if (in.Token.empty()) {
    return std::unexpected(AppError{"provide_mfa_token", 401});
  }
  auto used = useCode(*app.Store.User, user, user.MfaSecret, in.Token);
  if (!used) return std::unexpected(FromStore(used.error(), kLoginFailed));
  if (!*used) {
    attempt.Failed();
    return std::unexpected(AppError{"invalid token", 401});
  }
  attempt.Succeeded();
  return user;
}

std::optional<AppError> CheckSecondFactorCode(App& app, const User& user, std::string_view secret,
                                              std::string_view token, std::string_view client,
                                              const AppError& refusal) {
  if (!app.Store.User) return FromFailure("mfa: no users store", refusal);
  SignInAttempt attempt(app, user.Email, client);
  if (!attempt.Admitted()) {
    ovlog::Warn("two-factor code refused for a while: too many failures (client %s)", client);
    return kTooManyRequests;
  }
  auto used = useCode(*app.Store.User, user, secret, token);
  if (!used) return FromStore(used.error(), refusal);
  if (!*used) {
    attempt.Failed();
    return refusal;
  }
  return std::nullopt;  // a right code here forgets no sign-in failures
}

namespace {

std::expected<std::int64_t, std::string> GetSessionLength(App& app) {
  std::string text;
  {
    std::shared_lock lock(*app.ConfigStore.Mutex);
    text = app.ConfigStore.Config->ServerSettings.SessionLengthInDays.value_or("");
  }
  const auto days = parseDays(text);
  if (!days) {
    std::string err = "SessionLengthInDays is not a whole number: \"" + text + "\"";
    ovlog::Error("%s", err);
    return std::unexpected(std::move(err));
  }
  if (*days > kMaxSessionDays || *days < -kMaxSessionDays) {
    std::string err = "session length out of range: " + text;
    ovlog::Error("%s", err);
    return std::unexpected(std::move(err));
  }
  return *days;
}

// Stores the session for `days` days and sets OVAUTH; 500 "failed to log in".
std::optional<AppError> SetCookie(App& app, const SessionDetails& session, std::int64_t days,
                                  platform::http::Response& w) {
  if (!app.Store.Auth) return FromFailure("sign-in: no session store", kLoginFailed);
  if (auto stored = app.Store.Auth->Set(session.AccessToken, days, session.ToJson()); !stored) {
    const bool down = stored.error().kind == StoreError::Kind::Unavailable;
    return FromStore(stored.error(), down ? kSessionsUnavailable : kLoginFailed);
  }
  // The session's end and the cookie's are the same instant, L calendar days ahead.
  w.SetCookie(sessionCookie(kAuthCookie, session.AccessToken, session.Expires, true));
  return std::nullopt;
}

}  // namespace

std::optional<AppError> LogIn(App& app, const User& user, platform::http::Response& w,
                              const platform::http::Request& r) {
  const auto families = platform::useragent::Classify(r.Header("User-Agent"));
  const auto days = GetSessionLength(app);
  if (!days) {
    return kLoginFailed;
  }
  auto csrf = randomUUID(false);
  auto key = randomUUID(true);
  if (!csrf || !key) {
    ovlog::Error("sign-in: %s", !csrf ? csrf.error() : key.error());
    return kLoginFailed;
  }
  const std::int64_t now = utils::Now();

  SessionDetails s;
  s.AccessToken = std::move(*key);
  s.UserID = user.ID;
  s.IP = app.Server.ClientAddress(r);
  s.DeviceID = displayName(osNames(), families.os);
  s.Authorized = true;
  s.Browser = displayName(browserNames(), families.browser);
  s.CSRF = std::move(*csrf);
  s.Created = now;
  s.LastActivity = now;
  s.Expires = calendarDaysAfter(now, *days);

  w.SetCookie(sessionCookie(kCsrfCookie, s.CSRF, s.Expires, false));
  if (auto err = SetCookie(app, s, *days, w)) {
    ovlog::Warn("%s", "failed to set cookie");
    return err;
  }
  return std::nullopt;
}

namespace {

// What a session record says of a request, before its account is read. A request other than
// GET (or HEAD, which is GET without the body) must bring the session's CSRF token.
enum class SessionStanding { Live, CsrfMismatch, Ended };

bool checksCsrfOf(const platform::http::Request& r) {
  return r.Method() != "GET" && r.Method() != "HEAD";
}

SessionStanding standingOf(const SessionDetails& session, bool checksCsrf,
                           std::string_view csrfHeader) {
  if (checksCsrf && !constantTimeEquals(csrfHeader, session.CSRF)) {
    return SessionStanding::CsrfMismatch;
  }
  if (!session.IsAuthorized() || session.IsExpired(utils::Now())) {
    return SessionStanding::Ended;
  }
  return SessionStanding::Live;
}

}  // namespace

std::expected<User, SessionRefusal> CheckSession(App& app, std::string_view key,
                                                 platform::http::Response& w,
                                                 const platform::http::Request& r) {
  const auto refuse = [](AppError answer, bool gone = false) {
    return std::unexpected(SessionRefusal{std::move(answer), gone});
  };
  if (!app.Store.Auth || !app.Store.User) {
    return refuse(FromFailure("session: no session or users store", kNotAuthorized));
  }
  auto session = app.Store.Auth->GetSession(key);
  if (!session) {
    if (session.error().kind == StoreError::Kind::NotFound) {
      // Anyone can send an unknown or expired cookie: not worth more than a debug line.
      ovlog::Debug("session: no session under the cookie");
      return refuse(kNotAuthorized);
    }
    // A store that failed says nothing of the session: it stays, and so do its cookies.
    const bool down = session.error().kind == StoreError::Kind::Unavailable;
    return refuse(FromStore(session.error(), down ? kSessionsUnavailable : kNotAuthorized));
  }
  switch (standingOf(*session, checksCsrfOf(r), r.Header(kCsrfHeader))) {
    case SessionStanding::CsrfMismatch:
      ovlog::Warn("CSRF token mismatch");
      return refuse(AppError{"CSRF token mismatch", 403});
    case SessionStanding::Ended:
      return refuse(kNotAuthorized);
    case SessionStanding::Live:
      break;
  }
  auto user = app.Store.User->FindUserByID(session->UserID);
  if (!user) {
    return refuse(FromStore(user.error(), kNotFound));
  }
  // However the account was switched off, or if it was removed, its sessions end with it.
  if (!*user || (*user)->DeactivatedAt != 0) {
    return refuse(kNotAuthorized, true);
  }
  // At most one write, and only when due: a slide rewrites the whole record, the stamp with it.
  if (!ExtendSessionExpiry(app, *session, w, r)) {
    UpdateLastActivity(app, *session);
  }
  return std::move(**user);
}

void CheckSessionWithoutBlocking(App& app, std::string_view key,
                                 const platform::http::Request& r,
                                 std::move_only_function<void(QuickSessionCheck)> done) {
  using Outcome = QuickSessionCheck::Outcome;
  if (!app.Store.Auth || !app.Store.User) {
    return done({});
  }
  const bool checksCsrf = checksCsrfOf(r);
  std::string csrf = checksCsrf ? std::string(r.Header(kCsrfHeader)) : std::string();
  app.Store.Auth->GetSessionWithoutBlocking(
      key, [&app, checksCsrf, csrf = std::move(csrf), done = std::move(done)](
               std::expected<SessionDetails, StoreError> session) mutable {
        if (!session) {
          if (session.error().kind != StoreError::Kind::NotFound) return done({});
          ovlog::Debug("session: no session under the cookie");
          return done(QuickSessionCheck{Outcome::Refused, User{}, kNotAuthorized});
        }
        switch (standingOf(*session, checksCsrf, csrf)) {
          case SessionStanding::CsrfMismatch:
            return done({});  // the blocking check answers it, and logs it
          case SessionStanding::Ended:
            return done(QuickSessionCheck{Outcome::Refused, User{}, kNotAuthorized});
          case SessionStanding::Live:
            break;
        }
        if (SessionWriteDue(app, *session)) return done({});
        app.Store.User->FindUserByIDWithoutBlocking(
            session->UserID, [done = std::move(done)](
                                 std::expected<std::optional<User>, StoreError> user) mutable {
              if (!user || !*user || (*user)->DeactivatedAt != 0) return done({});
              done(QuickSessionCheck{Outcome::Admitted, std::move(**user), AppError{}});
            });
      });
}

namespace {

// The session length in days when the session is due a slide of its expiry at `now`.
std::optional<std::int64_t> slideDays(App& app, const SessionDetails& session, std::int64_t now) {
  if (session.AccessToken.empty() || session.IsExpired(now)) {
    return std::nullopt;
  }
  const auto days = GetSessionLength(app);
  if (!days) {
    return std::nullopt;
  }
  const std::int64_t length = *days * kSecondsPerDay;
  // Time since the session was last given a full length, plus the hour of slack.
  const std::int64_t sinceRenewal = now - (session.Expires - length) + kSlack;
  if (sinceRenewal < kSecondsPerDay) {
    return std::nullopt;
  }
  return *days;
}

bool activityStampDue(const SessionDetails& session, std::int64_t now) {
  if (session.AccessToken.empty() || session.IsExpired(now)) {
    return false;
  }
  // The stamp is shown to the minute: a write per request would buy nothing.
  return now < session.LastActivity || now - session.LastActivity >= kActivityStep;
}

bool SessionWriteDue(App& app, const SessionDetails& session) {
  const std::int64_t now = utils::Now();
  return slideDays(app, session, now) || (app.Store.Auth && activityStampDue(session, now));
}

bool ExtendSessionExpiry(App& app, SessionDetails& session, platform::http::Response& w,
                         const platform::http::Request& r) {
  const std::int64_t now = utils::Now();
  const auto days = slideDays(app, session, now);
  if (!days) {
    return false;
  }
  const std::int64_t length = *days * kSecondsPerDay;
  session.Expires = now + length + kSlack;
  session.LastActivity = now;
  if (app.Store.Auth) {
    (void)app.Store.Auth->UpdateSession(session, *days);  // a failure only costs this extension
  }
  ovlog::Info("Extending session length for user: %s", session.UserID);

  const std::int64_t cookieExpires = calendarDaysAfter(now, *days);
  if (auto auth = r.Cookie(kAuthCookie)) {
    w.SetCookie(sessionCookie(kAuthCookie, std::move(*auth), cookieExpires, true));
  } else {
    ovlog::Error("http: named cookie not present");
  }
  if (auto csrf = r.Cookie(kCsrfCookie)) {
    w.SetCookie(sessionCookie(kCsrfCookie, std::move(*csrf), cookieExpires, false));
  } else {
    ovlog::Error("http: named cookie not present");
  }
  return true;
}

bool UpdateLastActivity(App& app, SessionDetails& session) {
  const std::int64_t now = utils::Now();
  if (!app.Store.Auth || !activityStampDue(session, now)) {
    return false;
  }
  session.LastActivity = now;
  // Keeps the key's remaining lifetime and never brings back a session ended meanwhile.
  if (auto written = app.Store.Auth->UpdateLastActivity(session); !written) {
    ovlog::Error("%s", written.error().detail);
    return false;
  }
  return true;
}

}  // namespace

std::expected<std::optional<User>, AppError> GetCurrentUser(App& app,
                                                            const platform::http::Request& r) {
  if (const User* handed = r.Attrs().Get<User>(kSessionUserAttr)) {
    return *handed;
  }
  if (!app.Store.Auth || !app.Store.User) {
    return std::unexpected(FromFailure("session: no session or users store", kNotFound));
  }
  auto userID = app.Store.Auth->GetUser(r.Cookie(kAuthCookie));
  if (!userID) {
    const auto kind = userID.error().kind;
    return std::unexpected(FromStore(userID.error(), kind == StoreError::Kind::NotFound ? kNotFound
                                                     : kind == StoreError::Kind::Unavailable
                                                         ? kSessionsUnavailable
                                                         : kNotAuthorized));
  }
  if (userID->empty()) {
    return std::optional<User>{};  // the session is gone
  }
  auto user = app.Store.User->FindUserByID(*userID);
  if (!user) return std::unexpected(FromStore(user.error(), kNotFound));
  // However the account was switched off, its sessions end with it.
  if (*user && (*user)->DeactivatedAt != 0) return std::optional<User>{};
  return std::move(*user);
}

void DeleteAuthCookies(platform::http::Response& w) {
  w.SetCookie(deletingCookie(kCsrfCookie));
  w.SetCookie(deletingCookie(kAuthCookie));
}

}  // namespace orvalis
