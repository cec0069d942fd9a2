// The metadata routes under "/api/files/metadata": definitions (administrators, but for the
// list) and the values on files.
#include "api/api.h"
#include "api/handlers.h"
#include "app/file_metadata.h"

namespace orvalis {

namespace {

// A definition as the request body carries it: Name and Type as text, and Fields kept as whatever
// JSON value arrived.
struct MetadataDefinition {
  std::string Name;
  std::string Type;
  boost::json::value Fields;
};

// Fills d from the body's "Name", "Type" and "Fields", and returns the error DecodeBody reports,
// or none.
std::optional<AppError> decodeDefinition(const platform::http::Request& r,
                                         MetadataDefinition& d) {
  return DecodeBody(r, [&](FieldReader& f) {
    f.Text("Name", d.Name);
    f.Text("Type", d.Type);
    f.Value("Fields", d.Fields);
  });
}

// A body holding the JSON string "success", which the delete and the value update answer with.
platform::http::Response successText() {
  return JsonResponse(boost::json::value("success"));
}

}  // namespace

// The signed-in administrator, or the answer that ends the handler.
std::expected<User, platform::http::Response> API::currentAdmin(Request& r) {
  // A failed lookup's answer is returned as it is, and only a found user's role is tested; any
  // role that RequireSystemAdmin refuses becomes that error's answer.
  auto user = CurrentUser(app, r);
  if (!user) return user;
  if (auto err = RequireSystemAdmin(user->Role)) return std::unexpected(ErrorResponse(*err));
  return user;
}

API::Response API::createFileMetadata(Request& r) {
  // Only administrators create definitions, and the body is decoded only after the admin check has
  // passed.
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  MetadataDefinition d;
  if (auto err = decodeDefinition(r, d)) return ErrorResponse(*err);
  auto made = CreateFileMetadata(app, d.Name, d.Type, d.Fields);
  if (!made) return ErrorResponse(made.error());
  return JsonResponse(ToJson(*made));
}

// There is no user check here: the list is open to any request that gets past the router's session
// check.
API::Response API::getFileMetadata(Request& /*r*/) {
  auto list = GetFileMetadata(app);
  if (!list) return ErrorResponse(list.error());
  boost::json::array out;
  out.reserve(list->size());
  for (const FileMetadata& m : *list) out.push_back(ToJson(m));
  return JsonResponse(out);
}

API::Response API::addMetadataEntryToFile(Request& r) {
  std::string id, metaid, value;
  // Unlike on the admin routes, the body is decoded before the user is looked up, so a malformed
  // body is refused even when the lookup would fail.
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("ID", id);
        f.Text("Metaid", metaid);
        f.Text("Value", value);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto entry = AddMetadataEntryToFile(app, *user, id, metaid, value);
  if (!entry) return ErrorResponse(entry.error());
  return JsonResponse(ToJson(*entry));
}

API::Response API::deleteFileMetadata(Request& r) {
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  std::string id;
  if (auto err = DecodeBody(r, [&](FieldReader& f) { f.Text("ID", id); })) {
    return ErrorResponse(*err);
  }
  if (auto err = DeleteFileMetadata(app, id)) return ErrorResponse(*err);
  return successText();
}

API::Response API::editFileMetadata(Request& r) {
  // The definition's id comes from the path, while its new Name, Type and Fields come from the
  // body.
  const std::string id(r.Var("id"));
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  MetadataDefinition d;
  if (auto err = decodeDefinition(r, d)) return ErrorResponse(*err);
  if (auto err = EditFileMetadata(app, id, d.Name, d.Type, d.Fields)) return ErrorResponse(*err);
  return EmptyResponse();
}

API::Response API::removeFileMetadataEntry(Request& r) {
  std::string fileID, id;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("FileID", fileID);
        f.Text("ID", id);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (auto err = RemoveFileMetadataEntry(app, *user, fileID, id)) return ErrorResponse(*err);
  return EmptyResponse();
}

API::Response API::updateFileMetadataEntry(Request& r) {
  const std::string id(r.Var("id"));
  boost::json::value value;
  // Value is taken as any JSON value, not only text, and passed to UpdateFileMetadataEntry as it
  // is.
  if (auto err = DecodeBody(r, [&](FieldReader& f) { f.Value("Value", value); })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (auto err = UpdateFileMetadataEntry(app, *user, id, value)) return ErrorResponse(*err);
  return successText();
}

}  // namespace orvalis
