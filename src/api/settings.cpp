// The settings routes under "/api/settings": the administrators' pages behind the session
// check (the role is tested before any body is read; the image upload's form is not even
// streamed in for others), then the public appearance, brand images and password policy.
#include "api/api.h"
#include "api/handlers.h"
#include "app/errors.h"
#include "app/settings.h"
#include "platform/http/multipart.h"
#include "platform/http/sniff.h"
#include "platform/http/static_files.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis {

namespace {

namespace http = platform::http;

// Brand images are small: the upload's whole body is capped, and held in memory.
constexpr std::uint64_t kBrandUploadLimit = kStoredImageLimit;

// Turns an empty optional into JSON null and a set one into its value, so the key is still sent,
// as null, when the setting is unset.
template <class T>
boost::json::value opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return boost::json::value(*v);
}

// The answer of an update: the error's response when the operation returned one, else the empty
// response.
http::Response emptyOr(const std::optional<AppError>& err) {
  return err ? ErrorResponse(*err) : EmptyResponse();
}

}  // namespace

// Registers the area on two routers: the Settings router, which carries the RequireSession
// middleware, and a router under the API root for the three public reads, which that middleware is
// not attached to.
void API::initSettings() {
  http::Router& settings = *BaseRoutes.Settings;
  settings.Post("/appearances", handler(&API::updateAppearances));
  // The image routes check the role in a middleware of their own, so that the upload's form is
  // refused before any of it is read.
  http::Router& image = *settings.PathPrefix("/appearances/image");
  // The body rule marks the upload as a form and caps its whole body at kBrandUploadLimit, the
  // same figure uploadBrandImages gives the parser as its memory limit.
  image.Handle("", handler(&API::uploadBrandImages), {"POST"},
               http::BodyRule{.form = true, .limit = kBrandUploadLimit});
  image.Delete("", handler(&API::removeAppearanceImage));
  // Neither image handler calls currentAdmin itself, so this middleware is the role check for both
  // the upload and the removal.
  image.Use(middleware(&API::RequireAdmin));
  settings.Get("/email-server", handler(&API::getEmailServer));
  settings.Post("/email-server", handler(&API::updateEmailServer));
  settings.Get("/email-server/connection", handler(&API::testEmailServerConnection));
  settings.Get("/security-settings", handler(&API::getSecuritySettings));
  settings.Post("/security-settings", handler(&API::updateSecuritySettings));
  // Reading the preferences needs only a signed-in user, since getPreferences uses CurrentUser;
  // changing them needs an administrator.
  settings.Get("/preferences", handler(&API::getPreferences));
  settings.Post("/preferences", handler(&API::updatePreferences));
  settings.Use(middleware(&API::RequireSession));

  http::Router& open = *BaseRoutes.APIRoot->PathPrefix("/settings");
  open.Get("/appearances", handler(&API::getAppearances));
  // The {type} segment is read by getAppearanceImage as r.Var("type") and passed as it is to
  // GetCustomBrandImage.
  open.Get("/appearances/image/{type}", handler(&API::getAppearanceImage));
  open.Get("/password-policy", handler(&API::getPasswordPolicy));
}

// Lets the request through only when currentAdmin finds an administrator; otherwise its error
// response is the answer and next is never called.
API::Response API::RequireAdmin(Request& r, const http::Next& next) {
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  return next(r);
}

// The role is checked before the body is decoded, and the settings are read from the body's
// "AppearanceSettings" object, not from its top level.
API::Response API::updateAppearances(Request& r) {
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  AppearanceSettings in;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Object("AppearanceSettings", [&](FieldReader& a) { ReadSection(a, in); });
      })) {
    return ErrorResponse(*err);
  }
  return emptyOr(UpdateAppearances(app, in));
}

API::Response API::uploadBrandImages(Request& r) {
  http::MultipartLimits limits;
  limits.MemoryLimit = kBrandUploadLimit;
  auto form = http::ParseMultipartForm(r, limits);
  if (!form) {
    // A form that does not parse holds none of the fields.
    ovlog::Error("%s", form.error());
    return EmptyResponse();
  }
  // Each kind is looked up by its form field name, in this order. Absent ones are skipped, and the
  // first failure ends the request without undoing kinds saved before it. For example, with logo
  // and favicon sent and the favicon unreadable, the logo is saved and the answer is 400.
  for (const std::string_view kind : {"logo", "favicon", "background"}) {
    const http::FormFile* part = form->File(kind);
    if (part == nullptr) continue;
    auto bytes = FormFileBytes(*part);
    if (!bytes) {
      ovlog::Error("brand image %s: %s", std::string(kind), bytes.error());
      return ErrorResponse(400, "Failed to save image");
    }
    if (auto err = SaveCustomBrandImage(app, *bytes, kind)) return ErrorResponse(*err);
  }
  return EmptyResponse();
}

// The kind to remove comes from the body's "Image" text field.
API::Response API::removeAppearanceImage(Request& r) {
  std::string kind;
  if (auto err = DecodeBody(r, [&](FieldReader& f) { f.Text("Image", kind); })) {
    return ErrorResponse(*err);
  }
  return emptyOr(RemoveAppearanceImage(app, kind));
}

API::Response API::getEmailServer(Request& r) {
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  return JsonResponse(ToJson(GetEmailServer(app)));
}

API::Response API::updateEmailServer(Request& r) {
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  EmailSettings in;
  if (auto err = DecodeBody(r, [&](FieldReader& f) { ReadSection(f, in); })) {
    return ErrorResponse(*err);
  }
  return emptyOr(UpdateEmailServer(app, in));
}

// Runs the connection test on each request and sends its result as a bare JSON value; a failure
// becomes the error response.
API::Response API::testEmailServerConnection(Request& r) {
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  auto ok = TestEmailServerConnection(app);
  if (!ok) return ErrorResponse(ok.error());
  return JsonResponse(boost::json::value(*ok));
}

API::Response API::getSecuritySettings(Request& r) {
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  // One snapshot is taken, so the password settings and the session length in the answer come from
  // the same configuration.
  const ServerConfig c = ConfigSnapshot(app);
  return JsonResponse(boost::json::object{
      {"PasswordSettings", ToJson(c.PasswordSettings)},
      {"SessionLength", opt(c.ServerSettings.SessionLengthInDays)}});
}

API::Response API::updateSecuritySettings(Request& r) {
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  PasswordSettings password;
  // Kept as optional text, not a number: turning it into a session length is left to
  // UpdateSecuritySettings.
  std::optional<std::string> sessionLength;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Object("PasswordSettings", [&](FieldReader& p) { ReadSection(p, password); });
        f.Text("SessionLength", sessionLength);
      })) {
    return ErrorResponse(*err);
  }
  return emptyOr(UpdateSecuritySettings(app, password, sessionLength));
}

API::Response API::getPreferences(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto list = GetPreferences(app);
  if (!list) return ErrorResponse(list.error());
  return JsonResponse(ToJson(*list));
}

// Reads the body by hand. It must be an object or null, its "Preferences" must be an array or
// null, and every entry must be an object whose text fields read. Any other shape refuses the
// whole request, so no partial list reaches UpdatePreferences.
API::Response API::updatePreferences(Request& r) {
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  auto body = DecodeJson(r);
  if (!body) return ErrorResponse(body.error());
  std::vector<Preference> list;
  bool wellFormed = body->is_object() || body->is_null();
  if (const auto* obj = body->if_object()) {
    FieldReader f(*obj);
    boost::json::value items;
    // items starts as JSON null, so if the reader leaves it unset it falls through both branches
    // below and counts as an empty list.
    f.Value("Preferences", items);
    if (const auto* arr = items.if_array()) {
      for (const auto& item : *arr) {
        const auto* entry = item.if_object();
        // A non-object entry, such as the 5 in [5], ends the loop and refuses the request; entries
        // read before it go with the discarded list.
        if (entry == nullptr) {
          wellFormed = false;
          break;
        }
        FieldReader p(*entry);
        Preference pref;
        p.Text("user_id", pref.UserID);
        p.Text("category", pref.Category);
        p.Text("name", pref.Name);
        p.Text("value", pref.Value);
        // A field of the wrong type in an entry fails the reader, and with it the whole request.
        if (!p.Ok()) {
          wellFormed = false;
          break;
        }
        list.push_back(std::move(pref));
      }
    } else if (!items.is_null()) {
      wellFormed = false;
    }
  }
  if (!wellFormed) {
    ovlog::Error("json: cannot read the preferences list");
    return ErrorResponse(kBadRequest);
  }
  // A null body or a missing list gets here with an empty list, which is passed on as well.
  return emptyOr(UpdatePreferences(app, *admin, list));
}

// Public: no session or role is checked, and the request is not read.
API::Response API::getAppearances(Request& /*r*/) {
  return JsonResponse(ToJson(ConfigSnapshot(app).AppearanceSettings));
}

API::Response API::getAppearanceImage(Request& r) {
  auto image = GetCustomBrandImage(app, r.Var("type"));
  if (!image) return ErrorResponse(image.error());
  Response w;
  // A stored image is served from memory with its type sniffed from at most its first kSniffLength
  // bytes; without one, the fallback file on disk is served.
  if (image->Stored) {
    // Kept as PNG, or as the picture was sent when its PNG form was too large.
    w.Header().Set("Content-Type",
                   http::DetectContentType(std::string_view(image->Stored->Bytes)
                                               .substr(0, http::kSniffLength)));
    http::ServeBytes(r, w, image->Stored->Name, std::move(image->Stored->Bytes),
                     image->Stored->ModifiedNanos);
  } else {
    http::ServeFile(r, w, image->FallbackPath);
  }
  // ServeBytes or ServeFile has written the answer into w.
  return w;
}

API::Response API::getPasswordPolicy(Request& /*r*/) {
  return JsonResponse(ToJson(ConfigSnapshot(app).PasswordSettings));
}

}  // namespace orvalis
