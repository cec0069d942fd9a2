// Sharing with users under "/api/files": share, change a recipient's rights, unshare.
#include "api/api.h"
#include "api/handlers.h"
#include "app/shares.h"

namespace orvalis {

// The user is looked up before the body here: a request with no session is refused before its
// body is read, unlike the handlers below.
API::Response API::share(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  FileShare req;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Texts("Users", req.Users);
        f.Text("FileID", req.FileID);
        f.Text("Expiration", req.Expiration);
        f.Bool("AllowReshare", req.AllowReshare);
        f.Bool("AllowEdit", req.AllowEdit);
        f.Bool("AllowEditMeta", req.AllowEditMeta);
      })) {
    return ErrorResponse(*err);
  }
  if (req.Users.empty()) return Response(304);
  auto shared = Share(app, *user, req);
  if (!shared) return ErrorResponse(shared.error());
  // The operation's JSON text as it stands, without the newline of other JSON answers.
  Response res(200);
  res.SetBody(std::move(*shared));
  return res;
}

API::Response API::updateSharePermissions(Request& r) {
  FileSharePatch patch;
  auto bodyError = DecodeBody(r, [&](FieldReader& f) {
    f.Text("ID", patch.ID);
    f.Text("FileID", patch.FileID);
    f.Bool("AllowEdit", patch.AllowEdit);
    f.Bool("AllowEditMeta", patch.AllowEditMeta);
    f.Bool("AllowReShare", patch.AllowReShare);
    f.Text("Expiration", patch.Expiration);
  });
  return AnswerAsUser(app, r, std::move(bodyError), [&](const User& user) -> Response {
    if (auto err = UpdateSharePermissions(app, user, patch)) return ErrorResponse(*err);
    return EmptyResponse();
  });
}

API::Response API::unshare(Request& r) {
  std::string file;
  std::string id;
  auto bodyError = DecodeBody(r, [&](FieldReader& f) {
    f.Text("File", file);
    f.Text("ID", id);
  });
  return AnswerAsUser(app, r, std::move(bodyError), [&](const User& user) -> Response {
    if (auto err = Unshare(app, user, file, id)) return ErrorResponse(*err);
    Response res(200);
    res.SetBody("success");
    return res;
  });
}

}  // namespace orvalis
