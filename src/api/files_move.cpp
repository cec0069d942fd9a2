// The routes of "/api/files" that move, rename, trash, restore and delete items.
#include "api/api.h"
#include "api/handlers.h"
#include "app/app.h"
#include "app/move.h"

namespace orvalis {
namespace {

// The body {"ID": [...]} of trash, restore and delete.
std::optional<AppError> decodeIds(const platform::http::Request& r, std::vector<std::string>& ids) {
  // Uses the default NullBody::Empty, so a body of JSON null leaves ids empty and is no error,
  // while a non-JSON or non-object body gives 400 before any user lookup.
  return DecodeBody(r, [&](FieldReader& f) { f.Texts("ID", ids); });
}

}  // namespace

// The body is decoded first, so a malformed body is refused with 400 even for a caller without a
// session; only then is the user looked up, and MoveFile's error, if any, becomes the answer.
API::Response API::moveFile(Request& r) {
  std::vector<std::string> ids;
  std::string target;  // the ID of the target folder, whatever the key says
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Texts("ID", ids);
        f.Text("Path", target);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (auto err = MoveFile(app, *user, ids, target)) return ErrorResponse(*err);
  // The answer is the JSON string itself, so the body reads "Files moved" in quotes followed by a
  // newline.
  return JsonResponse(boost::json::value("Files moved"));
}

API::Response API::deleteFile(Request& r) {
  std::vector<std::string> ids;
  if (auto err = decodeIds(r, ids)) return ErrorResponse(*err);
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // The role check comes after the user lookup and before DeleteFile, so a signed-in user without
  // "delete_files" gets 403 and DeleteFile is never called.
  if (!RolesGrantPermission(app, *user, "delete_files")) {
    return ErrorResponse(403, "You don't have permission to delete files");
  }
  if (auto err = DeleteFile(app, *user, ids)) return ErrorResponse(*err);
  return EmptyResponse();
}

API::Response API::getDeleted(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto deleted = GetDeleted(app, *user);
  if (!deleted) return ErrorResponse(deleted.error());
  // The list is already JSON text, so it goes out as it is, with only a newline appended and no
  // second serialisation.
  return JsonTextResponse(ToJsonText(*deleted));
}

API::Response API::restoreFile(Request& r) {
  std::vector<std::string> ids;
  if (auto err = decodeIds(r, ids)) return ErrorResponse(*err);
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (auto err = RestoreFile(app, *user, ids)) return ErrorResponse(*err);
  return EmptyResponse();
}

API::Response API::trashFile(Request& r) {
  std::vector<std::string> ids;
  if (auto err = decodeIds(r, ids)) return ErrorResponse(*err);
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (auto err = TrashFile(app, *user, ids)) return ErrorResponse(*err);
  return EmptyResponse();
}

API::Response API::renameFile(Request& r) {
  std::string id, name;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("Id", id);
        f.Text("Name", name);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (auto err = RenameFile(app, *user, id, name)) return ErrorResponse(*err);
  return EmptyResponse();
}

}  // namespace orvalis
