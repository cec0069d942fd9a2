// The chunked upload route and the thumbnail route under "/api/files".
#include "api/api.h"
#include "api/handlers.h"
#include "app/app.h"
#include "app/upload.h"
#include "shared/filestore/byte_stream.h"

namespace orvalis {

namespace http = platform::http;

namespace {
// Set by the admission once the user's roles let him upload, so that the handler of the same
// request does not read the roles a second time.
constexpr std::string_view kMayUploadAttr = "upload.may-upload";
}  // namespace

API::Response API::uploadFile(Request& r) {
  // The form comes first: a body that is no multipart form is refused before anything else.
  auto form = http::ParseMultipartForm(r, UploadFormLimits());
  if (!form) return ErrorResponse(UploadFormRefusal(form.error()));
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  const bool admitted = r.Attrs().Get<bool>(kMayUploadAttr) != nullptr;
  if (!admitted && !RolesGrantPermission(app, *user, "upload_files")) {
    return ErrorResponse(403, "You don't have permission to upload files");
  }
  if (r.Query("action") == "start") {
    auto id = StartUpload(app, *user, http::FormValue(r, *form, "path"),
                          http::FormValue(r, *form, "name"), http::FormValue(r, *form, "type"));
    if (!id) return ErrorResponse(id.error());
    return JsonResponse(boost::json::value(*id));
  }
  auto file = UploadFile(app, *user, r, *form);
  if (!file) return ErrorResponse(file.error());
  if (!*file) return EmptyResponse();
  return JsonResponse(ToJson(**file));
}

http::BodyRule API::uploadBody() {
  return http::BodyRule{.form = true, .admitted = [this](Request& r) -> std::optional<Response> {
    // Only for a user who may upload: the handler refuses everyone else before any part is kept.
    auto user = CurrentUser(app, r);
    if (!user || !RolesGrantPermission(app, *user, "upload_files")) return std::nullopt;
    r.Attrs().Set(kMayUploadAttr, true);
    if (auto full = ReservePartRoom(app, *user, r)) return ErrorResponse(*full);
    SetUploadPartTargets(app, *user, r);
    return std::nullopt;
  }};
}

API::Response API::loadThumbnail(Request& r) {
  const std::string id(r.Var("id"));
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto reader = LoadThumbnail(app, *user, id);
  if (!reader) return ErrorResponse(reader.error());
  // Thumbnails are small; an object that cannot be read whole (on S3 a missing one shows only
  // here) is an error, never an empty or cut picture.
  auto bytes = ReadWholeStream(**reader);
  if (!bytes) {
    ovlog::Error("thumbnail of %s: %s", id, bytes.error());
    return ErrorResponse(400, "failed to load thumbnail");
  }
  Response w(200);
  w.Header().Set("Content-Type", "image/jpeg");  // the name's type; the bytes are PNG
  w.SetBody(std::move(*bytes));
  return w;
}

}  // namespace orvalis
