// Anonymous access under "/api/public": every route passes PublicSharePass, which admits a
// visitor by the pass named in the "password" cookie, and finds the link once for the handler.
// Also the link password route POST "/api/auth/password", which needs no session.
#include "api/api.h"
#include "api/handlers.h"
#include "app/app.h"
#include "app/download.h"
#include "app/errors.h"
#include "app/links.h"
#include "app/office.h"
#include "app/upload.h"
#include "shared/filestore/byte_stream.h"
#include "shared/ovlog/ovlog.h"
#include "utils/disposition.h"

namespace orvalis {
namespace {

namespace http = platform::http;

constexpr std::string_view kPassCookie = "password";
constexpr std::string_view kLinkAttr = "public_link";
const AppError kForbidden{"Forbidden", 403};

// The link the middleware admitted the request for.
const ExternalShare* admittedLink(const http::Request& r) {
  return r.Attrs().Get<ExternalShare>(kLinkAttr);
}

// Runs the handler for the admitted link, with the cookies the middleware set.
http::Response admit(http::Request& r, const http::Next& next, const ExternalShare& link,
                     const http::Response& cookies) {
  r.Attrs().Set(kLinkAttr, link);
  http::Response res = next(r);
  PrependHeaders(cookies, res);
  return res;
}

// A visitor without a pass: an open link lets them in with a pass for its tree; a protected one
// refuses them, with a cookie that names no record, so the refusal stores nothing.
http::Response firstVisit(App& app, http::Request& r, const http::Next& next,
                          const ExternalShare& link) {
  http::Response cookies;
  if (link.PasswordProtected) {
    SetRefusedPassCookie(cookies);
    http::Response refused = ErrorResponse(kForbidden);
    PrependHeaders(cookies, refused);
    return refused;
  }
  if (SetPublicSharePass(app, {link.Source, link.Password, true}, cookies)) {
    ovlog::Warn("Failed to set unauthorized session");
  }
  return admit(r, next, link, cookies);
}

}  // namespace

void API::initPublicShare() {
  BaseRoutes.PublicSharedFiles->Get("/get/{token}", handler(&API::getLink));
  BaseRoutes.PublicSharedFiles->Get("/download/{token}", handler(&API::downloadPublicFile));
  BaseRoutes.PublicSharedFiles->Handle("/upload/{token}", handler(&API::publicUpload), {"POST"},
                                       publicUploadBody());
  BaseRoutes.PublicSharedFiles->Get("/thumbnails/{token}", handler(&API::publicThumbnail));
  BaseRoutes.PublicSharedFiles->Get("/open/{token}", handler(&API::openPublicOffice));
  BaseRoutes.PublicSharedFiles->Use(middleware(&API::PublicSharePass));
}

API::Response API::PublicSharePass(Request& r, const platform::http::Next& next) {
  auto link = FindPublicLink(app, r.Var("token"));
  if (!link) return ErrorResponse(kForbidden);
  if (!*link) return ErrorResponse(kNotFound);

  Response cookies;
  if (const auto key = r.Cookie(kPassCookie)) {
    auto valid = IsPasswordValid(app, *key, **link, cookies);
    if (!valid) return ErrorResponse(kNotAuthorized);
    if (*valid) {
      if (!**valid) return ErrorResponse(kNotAuthorized);
      return admit(r, next, **link, cookies);
    }
    // No pass under the key (one refused, or one that has left Redis): a protected link stays
    // shut; an open one goes on as on a first visit.
    if ((*link)->PasswordProtected) return ErrorResponse(kNotAuthorized);
  }
  return firstVisit(app, r, next, **link);
}

API::Response API::getLink(Request& r) {
  const ExternalShare* link = admittedLink(r);
  if (link == nullptr) return ErrorResponse(kNotFound);
  auto shown = GetLink(app, *link);
  if (!shown) return ErrorResponse(shown.error());
  return JsonResponse(ToJson(*shown));
}

API::Response API::openPublicOffice(Request& r) {
  const ExternalShare* link = admittedLink(r);
  if (link == nullptr) return ErrorResponse(kNotFound);
  auto config = GetPublicConfig(app, *link);
  if (!config) return ErrorResponse(config.error());
  return JsonResponse(ToJson(*config));
}

API::Response API::downloadPublicFile(Request& r) {
  const ExternalShare* link = admittedLink(r);
  if (link == nullptr) return ErrorResponse(kNotFound);
  auto file = DownloadPublicFile(app, *link, r.Method() != "HEAD");
  if (!file) return ErrorResponse(file.error());
  if (file->IsFolder) return EmptyResponse();

  Response w;
  const std::string disposition = utils::AttachmentDisposition(file->Name);
  w.Header().Set("Content-Disposition", disposition);
  if (auto err = ServeFile(app, *file, disposition, r, w)) return ErrorResponse(*err);
  return w;
}

API::Response API::publicThumbnail(Request& r) {
  const ExternalShare* link = admittedLink(r);
  if (link == nullptr) return ErrorResponse(kNotFound);
  auto reader = PublicThumbnail(app, *link);
  if (!reader) return ErrorResponse(reader.error());
  // As on the signed-in route: a thumbnail that cannot be read whole is an error, never a cut
  // picture.
  auto bytes = ReadWholeStream(**reader);
  if (!bytes) {
    ovlog::Error("public thumbnail: %s", bytes.error());
    return ErrorResponse(400, "failed to load thumbnail");
  }
  Response w(200);
  w.Header().Set("Content-Type", "image/jpeg");  // the name's type; the bytes are PNG
  w.SetBody(std::move(*bytes));
  return w;
}

// A part sent through the link is held to the folder owner's room before its body is read.
http::BodyRule API::publicUploadBody() {
  return http::BodyRule{.form = true, .admitted = [this](Request& r) -> std::optional<Response> {
    const ExternalShare* link = admittedLink(r);
    if (link == nullptr) return std::nullopt;
    if (auto full = ReservePublicPartRoom(app, *link, r)) return ErrorResponse(*full);
    return std::nullopt;
  }};
}

API::Response API::publicUpload(Request& r) {
  auto form = http::ParseMultipartForm(r, UploadFormLimits());
  if (!form) return ErrorResponse(UploadFormRefusal(form.error()));
  const ExternalShare* link = admittedLink(r);
  if (link == nullptr) return ErrorResponse(kNotFound);
  if (r.Query("action") == "start") {
    auto id = StartPublicUpload(app, *link, http::FormValue(r, *form, "name"),
                                http::FormValue(r, *form, "type"));
    if (!id) return ErrorResponse(id.error());
    return JsonResponse(boost::json::value(*id));
  }
  auto file = PublicUpload(app, *link, r, *form);
  if (!file) return ErrorResponse(file.error());
  if (!*file) return EmptyResponse();
  return JsonResponse(ToJson(**file));
}

API::Response API::publicPassword(Request& r) {
  std::string id;
  std::string password;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("ID", id);
        f.Text("Password", password);
      })) {
    return ErrorResponse(*err);
  }
  Response res = JsonResponse(boost::json::value("success"));
  if (auto err = SetPassword(app, id, password, app.Server.ClientAddress(r), res)) {
    return ErrorResponse(*err);
  }
  return res;
}

}  // namespace orvalis
