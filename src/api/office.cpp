// Document editing: the editor configuration and the editor's address for the front-end under
// "/api/office", and beside them, on a router of their own with no session, the document
// server's calls back (the document fetch and the save callback), admitted by the Office
// middleware on a token signed with the shared secret. Neither the header nor the token is
// ever logged.
#include <boost/json.hpp>

#include "api/api.h"
#include "api/handlers.h"
#include "app/errors.h"
#include "app/office.h"
#include "shared/ovlog/ovlog.h"
#include "utils/disposition.h"

namespace orvalis {
namespace {

namespace http = platform::http;

constexpr std::string_view kClaimsAttr = "office_claims";
// Set when the token came in the body rather than the header.
constexpr std::string_view kFromBodyAttr = "office_token_in_body";

// The claims the middleware verified for the request.
const boost::json::object* verifiedClaims(const http::Request& r) {
  return r.Attrs().Get<boost::json::object>(kClaimsAttr);
}

}  // namespace

void API::initOffice() {
  http::Router& office = *BaseRoutes.Office;
  office.Get("/get-config/{id}", handler(&API::getConfig));
  office.Get("/enabled", handler(&API::isEnabled));
  office.Use(middleware(&API::RequireSession));
  // The editor's script address is public.
  BaseRoutes.APIRoot->PathPrefix("/office")->Get("/address", handler(&API::getAddress));
}

void API::initOfficeCallbacks() {
  http::Router& callbacks = *BaseRoutes.Root->PathPrefix("/api/office");
  callbacks.Post("/save", handler(&API::saveFile));
  callbacks.Get("/download/{id}", handler(&API::officeDownload));
  callbacks.Use(middleware(&API::Office));
}

API::Response API::Office(Request& r, const http::Next& next) {
  auto token = OfficeTokenOf(r.Header("Authorization"), r.Body().Text());
  if (!token) {
    ovlog::Error("%s", token.error());
    return ErrorResponse(kNotAuthorized);
  }
  auto claims = VerifyOfficeToken(app, token->token);
  if (!claims) {
    ovlog::Error("%s", claims.error());
    return ErrorResponse(kNotAuthorized);
  }
  r.Attrs().Set(kClaimsAttr, std::move(*claims));
  if (token->fromBody) r.Attrs().Set(kFromBodyAttr, true);
  return next(r);
}

API::Response API::getConfig(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto config = GetConfig(app, *user, r.Var("id"));
  if (!config) return ErrorResponse(config.error());
  return JsonResponse(ToJson(*config));
}

API::Response API::isEnabled(Request& /*r*/) { return JsonResponse(OfficeEnabled(app)); }

API::Response API::getAddress(Request& /*r*/) {
  return JsonResponse(boost::json::string(OfficeAddress(app)));
}

API::Response API::saveFile(Request& r) {
  const boost::json::object* claims = verifiedClaims(r);
  if (claims == nullptr) return ErrorResponse(kNotAuthorized);
  const bool fromBody = r.Attrs().Get<bool>(kFromBodyAttr) != nullptr;
  if (auto err = SaveFile(app, *claims, fromBody)) return ErrorResponse(*err);
  Response w;
  w.SetBody(R"({"error":0})");
  return w;
}

API::Response API::officeDownload(Request& r) {
  const boost::json::object* claims = verifiedClaims(r);
  if (claims == nullptr) return ErrorResponse(kNotAuthorized);
  auto file = OfficeDownload(app, r.Var("id"), *claims);
  if (!file) return ErrorResponse(file.error());
  Response w;
  w.Header().Set("Content-Disposition", utils::AttachmentDisposition(file->Name));
  if (auto err = StreamOfficeFile(app, *file, r, w)) return ErrorResponse(*err);
  return w;
}

}  // namespace orvalis
