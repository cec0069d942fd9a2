// The two creation routes of "/api/files": a new folder and a new blank document.
#include "api/api.h"
#include "api/handlers.h"
#include "app/app.h"
#include "app/errors.h"
#include "app/files.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis {
namespace {

// The document body. Unlike most bodies a JSON null is refused: it names no request at all.
std::expected<FileCrateRequest, AppError> decodeDocumentRequest(const platform::http::Request& r) {
  FileCrateRequest d;
  auto err = DecodeBody(
      r,
      [&](FieldReader& f) {
        f.Text("DocName", d.DocName);
        f.Text("ID", d.ID);
        f.Text("Type", d.Type);
        f.Text("Extension", d.Extension);
      },
      NullBody::Refused);
  if (err) return std::unexpected(*err);
  return d;
}

}  // namespace

API::Response API::createFolder(Request& r) {
  std::string name, id;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("Name", name);
        f.Text("Id", id);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto folder = CreateFolder(app, *user, name, id);
  if (!folder) return ErrorResponse(folder.error());
  return JsonResponse(ToJson(*folder));
}

API::Response API::createDocument(Request& r) {
  auto d = decodeDocumentRequest(r);
  if (!d) return ErrorResponse(d.error());
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (!RolesGrantPermission(app, *user, "create_files")) {
    return ErrorResponse(403, "You don't have permission to create files");
  }
  auto doc = CreateDocument(app, *user, *d);
  if (!doc) return ErrorResponse(doc.error());
  return JsonResponse(ToJson(*doc));
}

}  // namespace orvalis
