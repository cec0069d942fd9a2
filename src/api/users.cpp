// The users area under "/api/users", behind the session check: the route table of the area and
// the administrators' handlers (list, invitation, edit, deactivation, password link, another
// user's photo).
#include "api/api.h"
#include "api/handlers.h"
#include "app/users.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis {

// The only middleware added here is RequireSession; role checks are left to the handlers.
void API::initUsers() {
  platform::http::Router& users = *BaseRoutes.Users;
  users.Get("/get-users", handler(&API::getUsers));
  users.Get("/photo/{id}", handler(&API::getPhoto));
  users.Post("/create-user", handler(&API::createUser));
  users.Post("/edit-user", handler(&API::editUser));
  users.Post("/deactivate-user/{id}", handler(&API::deactivateUser));
  users.Post("/update-name", handler(&API::updateName));
  users.Post("/update-email", handler(&API::updateEmail));
  users.Post("/update-password", handler(&API::updatePassword));
  users.Post("/reset-password", handler(&API::resetPassword));
  // Photos are small: the whole body is capped, as brand images are.
  const platform::http::BodyRule photoBody{.form = true, .limit = kPhotoUploadLimit};
  // Both photo uploads share one body rule: a form whose whole body is capped at
  // kPhotoUploadLimit.
  users.Handle("/upload-photo", handler(&API::uploadPhoto), {"POST"}, photoBody);
  users.Handle("/upload-users-photo", handler(&API::uploadUsersPhoto), {"POST"}, photoBody);
  users.Get("/sessions", handler(&API::getSessions));
  users.Post("/sessions/{key}/log-out", handler(&API::logOutSession));
  users.Post("/timezone", handler(&API::updateTimezone));
  users.Get("/me/preferences", handler(&API::getMyPreferences));
  users.Post("/me/preferences", handler(&API::updateMyPreferences));
  users.Post("/mfa/generate", handler(&API::generateMfa));
  users.Post("/mfa", handler(&API::setMfa));
  users.Use(middleware(&API::RequireSession));
}

// Sends the users from GetUsers as a JSON array in the order returned, reserving room for all of
// them first.
API::Response API::getUsers(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto users = GetUsers(app);
  if (!users) return ErrorResponse(users.error());
  boost::json::array list;
  list.reserve(users->size());
  for (const User& u : *users) list.push_back(ToJson(u));
  return JsonResponse(list);
}

// The body is decoded before the session user and role are looked up, so a malformed body is
// answered with its decode error even for a non-administrator.
API::Response API::createUser(Request& r) {
  NewUser in;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("ID", in.ID);
        f.Text("Email", in.Email);
        f.Text("Role", in.Role);
        f.Text("Password", in.Password);
        f.Text("Username", in.Username);
        f.Text("Name", in.Name);
        f.Text("LastName", in.LastName);
        f.Text("Timezone", in.Timezone);
        f.Text("ClockDisplay", in.ClockDisplay);
        f.Text("Quota", in.Quota);
        f.Text("Photo", in.Photo);
        // DeactivatedAt is read as an integer; every other field is text, Quota included.
        f.Int("DeactivatedAt", in.DeactivatedAt);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (auto err = RequireSystemAdmin(user->Role)) return ErrorResponse(*err);
  auto created = CreateUser(app, std::move(in));
  if (!created) return ErrorResponse(created.error());
  return JsonResponse(ToJson(*created));
}

// Same order as createUser: body first, then the administrator check.
API::Response API::editUser(Request& r) {
  UserPatch in;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("ID", in.ID);
        f.Text("Email", in.Email);
        f.Text("Role", in.Role);
        f.Text("Name", in.Name);
        f.Text("LastName", in.LastName);
        f.Text("Quota", in.Quota);
        f.Text("Photo", in.Photo);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (auto err = RequireSystemAdmin(user->Role)) return ErrorResponse(*err);
  auto edited = EditUser(app, std::move(in));
  if (!edited) return ErrorResponse(edited.error());
  // EditUser may succeed with no user; that is answered with JSON null, not an error.
  if (!*edited) return JsonResponse(nullptr);
  return JsonResponse(ToJson(**edited));
}

// The target comes from the path's {id}. The role is checked before anything changes, and the
// answer is the JSON of the user that DeactivateUser returns.
API::Response API::deactivateUser(Request& r) {
  const std::string id(r.Var("id"));
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (auto err = RequireSystemAdmin(user->Role)) return ErrorResponse(*err);
  auto toggled = DeactivateUser(app, id);
  if (!toggled) return ErrorResponse(toggled.error());
  return JsonResponse(ToJson(*toggled));
}

// Unlike createUser and editUser, the role is checked before the body, so a non-administrator is
// refused without the body being decoded.
API::Response API::resetPassword(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (auto err = RequireSystemAdmin(user->Role)) return ErrorResponse(*err);
  std::string id;
  if (auto err = DecodeBody(r, [&](FieldReader& f) { f.Text("ID", id); })) {
    return ErrorResponse(*err);
  }
  // The acting administrator is passed along with the target ID.
  if (auto err = ResetUserPassword(app, *user, id)) return ErrorResponse(*err);
  return EmptyResponse();
}

// The role is checked before the form is parsed, so a non-administrator's photo is never read in.
API::Response API::uploadUsersPhoto(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (auto err = RequireSystemAdmin(user->Role)) return ErrorResponse(*err);
  auto form = platform::http::ParseMultipartForm(r, PhotoFormLimits());
  if (!form) {
    ovlog::Error("%s", form.error());
    // Every parse failure, whatever its cause, is logged and answered as 413.
    return ErrorResponse(413, "File too big");
  }
  // "id" is a form value as the upload routes read one: the query's, else the body's field.
  auto name = UploadUsersPhoto(app, platform::http::FormValue(r, *form, "id"), *form);
  if (!name) return ErrorResponse(name.error());
  return JsonResponse(boost::json::value(*name));
}

}  // namespace orvalis
