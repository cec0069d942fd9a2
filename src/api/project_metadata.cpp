// The project metadata routes under "/api/metadata", behind the session check: definitions
// (administrators only) and values (project members); plus the two project routes that list a
// project's definitions and values.
#include "api/api.h"
#include "api/handlers.h"
#include "app/errors.h"
#include "app/project_metadata.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis {
namespace {

using platform::http::Response;

// Body shape shared by the create and edit routes. Fields stays raw JSON and goes to the app layer
// unchanged, whatever its JSON kind.
struct Definition {
  std::string Name;
  std::string Type;
  boost::json::value Fields;
};

// Reads the keys "Name", "Type" and "Fields", so the create and edit routes accept the same
// definition keys.
void readDefinition(FieldReader& f, Definition& d) {
  f.Text("Name", d.Name);
  f.Text("Type", d.Type);
  f.Value("Fields", d.Fields);
}

// The removed options of an edit: a list of objects (null elements are empty options).
std::optional<AppError> readDifference(const boost::json::value& listed,
                                       std::vector<Fields>& out) {
  // A missing or null "Difference" leaves out empty and is not an error.
  if (listed.is_null()) return std::nullopt;
  if (!listed.is_array()) {
    ovlog::Error("json: cannot read %s into Difference", platform::json::KindName(listed));
    return kBadRequest;
  }
  // Each element adds one entry to out, in order. For example, [null, {"ID":"a"}] gives two
  // options, the first with every field default. A bad element returns at once and leaves the
  // entries read so far in out.
  for (const boost::json::value& element : listed.as_array()) {
    Fields option;
    if (element.is_object()) {
      FieldReader f(element.as_object(), "Difference");
      f.Text("ID", option.ID);
      f.Text("Color", option.Color);
      f.Text("Name", option.Name);
      if (!f.Ok()) {
        ovlog::Error("%s", f.Error());
        return kBadRequest;
      }
    } else if (!element.is_null()) {
      ovlog::Error("json: cannot read %s into Fields", platform::json::KindName(element));
      return kBadRequest;
    }
    // Reached for objects and nulls alike, so a null element still takes its place in the list.
    out.push_back(std::move(option));
  }
  return std::nullopt;
}

// The body is the JSON string "success", not an object.
Response successText() { return JsonResponse(boost::json::value("success")); }

}  // namespace

void API::initMetadata() {
  platform::http::Router& m = *BaseRoutes.Metadata;
  m.Post("/create", handler(&API::createProjectMetadata));
  m.Post("/add", handler(&API::addMeta));
  m.Post("/delete", handler(&API::deleteMeta));
  m.Post("/{id}/edit", handler(&API::editMeta));
  m.Post("/update/{id}", handler(&API::updateMeta));
  // RequireSession is attached to this router as middleware. Each handler above still makes its
  // own admin or user check.
  m.Use(middleware(&API::RequireSession));
}

API::Response API::createProjectMetadata(Request& r) {
  // The admin check runs before the body is read, so a non-admin is refused whatever the body
  // holds.
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  Definition d;
  std::string metaApp, projectID;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        readDefinition(f, d);
        f.Text("App", metaApp);
        f.Text("ProjectID", projectID);
      })) {
    return ErrorResponse(*err);
  }
  // App and ProjectID come from the body, not from the path.
  auto made = CreateMeta(app, d.Name, d.Type, d.Fields, metaApp, projectID);
  if (!made) return ErrorResponse(made.error());
  return JsonResponse(ToJson(*made));
}

API::Response API::addMeta(Request& r) {
  std::string id, metaid, value, projectID;
  // A decode error is not answered here. It goes to AnswerAsUser together with the work to run for
  // the user.
  auto bodyError = DecodeBody(r, [&](FieldReader& f) {
    f.Text("ID", id);
    f.Text("Metaid", metaid);
    f.Text("Value", value);  // JSON text inside a JSON string
    f.Text("ProjectID", projectID);
  });
  return AnswerAsUser(app, r, std::move(bodyError), [&](const User& user) -> Response {
    auto entry = AddProjectMeta(app, id, metaid, value, projectID, user);
    if (!entry) return ErrorResponse(entry.error());
    return JsonResponse(ToJson(*entry));
  });
}

API::Response API::deleteMeta(Request& r) {
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  std::string id;
  if (auto err = DecodeBody(r, [&](FieldReader& f) { f.Text("ID", id); })) {
    return ErrorResponse(*err);
  }
  // Only the definition ID is read from the body. Success answers with the "success" string.
  if (auto err = DeleteMeta(app, id)) return ErrorResponse(*err);
  return successText();
}

API::Response API::editMeta(Request& r) {
  // The definition id comes from the path, not from the body as in deleteMeta.
  const std::string id(r.Var("id"));
  auto admin = currentAdmin(r);
  if (!admin) return std::move(admin.error());
  Definition d;
  boost::json::value listed;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        readDefinition(f, d);
        // Difference is taken as raw JSON, so readDifference can check its shape once the rest of
        // the body has decoded.
        f.Value("Difference", listed);
      })) {
    return ErrorResponse(*err);
  }
  std::vector<Fields> difference;
  // A bad Difference shape ends the request before EditMeta is called.
  if (auto err = readDifference(listed, difference)) return ErrorResponse(*err);
  if (auto err = EditMeta(app, id, d.Name, d.Type, d.Fields, difference)) {
    return ErrorResponse(*err);
  }
  return EmptyResponse();
}

API::Response API::updateMeta(Request& r) {
  const std::string id(r.Var("id"));
  boost::json::value value;
  std::string projectID;
  auto bodyError = DecodeBody(r, [&](FieldReader& f) {
    // Value is kept as raw JSON here, unlike addMeta, which takes it as text.
    f.Value("Value", value);
    f.Text("ProjectID", projectID);
  });
  return AnswerAsUser(app, r, std::move(bodyError), [&](const User& user) -> Response {
    if (auto err = UpdateProjectMeta(app, id, value, projectID, user)) return ErrorResponse(*err);
    return successText();
  });
}

API::Response API::getSelectedMeta(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // The path id is the project id of the route "/{id}/meta". The current user goes along to
  // GetSelectedMeta.
  auto list = GetSelectedMeta(app, r.Var("id"), *user);
  if (!list) return ErrorResponse(list.error());
  return JsonResponse(ToJson(*list));
}

API::Response API::getMetaList(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // Same shape as getSelectedMeta, for the route "/{id}/metalist".
  auto list = GetMetaList(app, r.Var("id"), *user);
  if (!list) return ErrorResponse(list.error());
  return JsonResponse(ToJson(*list));
}

}  // namespace orvalis
