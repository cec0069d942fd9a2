// The auth routes: sign-in on the public "/api/auth" router, sign-out and the session answer
// behind the session check, and the session check itself, which every area's protected
// router uses.
#include "api/api.h"
#include "api/handlers.h"
#include "app/app.h"
#include "app/auth.h"
#include "app/errors.h"
#include "app/session_check.h"
#include "platform/json/json_writer.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis {
namespace {

// Session keys are UUIDs in their 36-character form: hex digits, hyphens after the 8th, 12th,
// 16th and 20th. No session is stored under any other text.
bool canBeSessionKey(std::string_view key) {
  constexpr std::size_t kLength = 36;
  if (key.size() != kLength) {
    return false;
  }
  for (std::size_t i = 0; i < kLength; ++i) {
    const char c = key[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen ? c != '-' : !hex) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The routes anybody may call take a few short fields: a larger body is refused from its head
// (413), before it takes any of the memory that bodies arriving share.
constexpr std::uint64_t kSmallJsonBody = 16 * 1024;

void API::initAuth() {
  BaseRoutes.Auth->Post("/logout", handler(&API::logout));
  // Once the session check let it through, the answer is the handed-on account alone.
  BaseRoutes.Auth->HandleInline("/session", handler(&API::getSession), {"GET"});
  BaseRoutes.Auth->Use(middleware(&API::RequireSession));

  // The public twins come after every protected router of InitAPI, so a path that the
  // protected "/auth" router does not know falls through to them.
  auto links = BaseRoutes.APIRoot->PathPrefix("/res/");
  links->Get("/{token}", handler(&API::checkResetLink));
  const platform::http::BodyRule smallJson{.limit = kSmallJsonBody};
  links->Handle("/{token}/set-password", handler(&API::setPassword), {"POST"}, smallJson);
  auto publicAuth = BaseRoutes.APIRoot->PathPrefix("/auth");
  publicAuth->Handle("/login", handler(&API::login), {"POST"}, smallJson);
  publicAuth->Handle("/password", handler(&API::publicPassword), {"POST"}, smallJson);
}

std::optional<API::Response> API::refuseWithoutSession(const Request& r) {
  const auto key = r.Cookie(kAuthCookie);
  if (!key || !canBeSessionKey(*key)) {
    return ErrorResponse(kNotAuthorized);
  }
  return std::nullopt;
}

API::Response API::RequireSession(Request& r, const platform::http::Next& next) {
  const auto key = r.Cookie(kAuthCookie);
  if (!key) {
    return ErrorResponse(kNotAuthorized);
  }
  Response renewed;  // collects the cookies of a slide
  auto user = CheckSession(app, *key, renewed, r);
  if (!user) {
    Response res = ErrorResponse(user.error().Answer);
    if (user.error().Gone) {
      // The account is gone: end the session. A failed delete keeps the cookies, so that the
      // next request tries again rather than leaving a live session the browser forgot.
      (void)LogOut(app, *key, res);
    }
    return res;
  }
  // Handed on, so that the handler reads neither the session nor the account again.
  r.Attrs().Set(kSessionUserAttr, std::move(*user));
  Response res = next(r);
  PrependHeaders(renewed, res);
  return res;
}

void API::requireSessionWithoutBlocking(Request& r, platform::http::AdmissionDone done) {
  using Verdict = platform::http::Admission::Verdict;
  const auto key = r.Cookie(kAuthCookie);
  if (!key) {
    return done({Verdict::Refused, ErrorResponse(kNotAuthorized)});
  }
  CheckSessionWithoutBlocking(
      app, *key, r, [&r, done = std::move(done)](QuickSessionCheck check) mutable {
        switch (check.outcome) {
          case QuickSessionCheck::Outcome::Admitted:
            r.Attrs().Set(kSessionUserAttr, std::move(check.user));
            return done({Verdict::Admitted, Response()});
          case QuickSessionCheck::Outcome::Refused:
            return done({Verdict::Refused, ErrorResponse(check.answer)});
          case QuickSessionCheck::Outcome::Undecided:
            return done({Verdict::Undecided, Response()});
        }
      });
}

API::Response API::login(Request& r) {
  const std::string client = app.Server.ClientAddress(r);
  ovlog::Info("Sign in request from: %s", client);
  Credentials in;
  // The whole body is one JSON value: bytes after it are refused, not ignored.
  if (auto whole = platform::json::ParseAll(r.Body().Text()); !whole) {
    ovlog::Error("%s", whole.error());
    return ErrorResponse(400, "Error signing in");
  }
  if (DecodeBody(r, [&](FieldReader& f) {
        f.Text("Email", in.Email);
        f.Text("Password", in.Password);
        f.Text("Token", in.Token);
      })) {
    return ErrorResponse(400, "Error signing in");
  }
  auto user = ValidateCredentials(app, in, client);
  if (!user) {
    return ErrorResponse(user.error());
  }
  Response cookies;
  if (auto err = LogIn(app, *user, cookies, r)) {
    return ErrorResponse(*err);
  }
  Response res = JsonResponse(ToJson(*user));
  PrependHeaders(cookies, res);
  return res;
}

API::Response API::logout(Request& r) {
  const auto key = r.Cookie(kAuthCookie);
  if (!key) {
    return ErrorResponse(kNotAuthorized);
  }
  Response res = Response::Redirect(303, "/");
  if (auto err = LogOut(app, *key, res)) {
    return ErrorResponse(*err);
  }
  return res;
}

}  // namespace orvalis
