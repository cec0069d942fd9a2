// GET /api/files/download/{id}: a file served by its node's backend, a folder as a zip archive.
// A download is reported (notification and activity) once it is answered with the content or
// the redirect to it, and only for a request from the first byte on.
#include "api/api.h"
#include "api/handlers.h"
#include "app/app.h"
#include "app/download.h"
#include "app/files.h"
#include "utils/disposition.h"

namespace orvalis {
namespace {

// The answers that hand the content over: the bytes, a range of them, or the store's address.
bool deliversContent(int status) { return status == 200 || status == 206 || status == 307; }

}  // namespace

API::Response API::downloadFile(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto file = GetFileToDownload(app, *user, r.Var("id"));
  if (!file) return ErrorResponse(file.error());

  Response w;
  if (file->IsFolder) {
    if (auto err = CreateZip(app, *user, file->ID, w)) {
      ovlog::Error("%s", err->Message);
      return ErrorResponse(*err);
    }
    w.Header().Set("Content-Disposition", utils::AttachmentDisposition(file->Name + ".zip"));
    if (r.Method() != "HEAD") createDownloadNotification(*file, *user);
    return w;
  }

  const std::string disposition = utils::AttachmentDisposition(file->Name);
  w.Header().Set("Content-Disposition", disposition);
  if (auto err = ServeFile(app, *file, disposition, r, w)) return ErrorResponse(*err);
  // A HEAD learns of the file without taking it: no download to report.
  if (deliversContent(w.Status()) && r.Header("Range").empty() && r.Method() != "HEAD") {
    createDownloadNotification(*file, *user);
  }
  return w;
}

std::optional<AppError> API::createDownloadNotification(const File& file, const User& user) {
  CreateNotification(app, file.ID, user, "downloaded " + file.DisplayName, "files",
                     "file_download");
  CreateActivity(app, user.ID, "files", "file_download", file.Parent, file.ID,
                 FileActivityParameters(file, true));
  return std::nullopt;
}

}  // namespace orvalis
