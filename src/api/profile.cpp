// The signed-in user's own profile under "/api/users": names, address, password, time zone,
// preferences, and pictures (the own upload and serving any stored picture).
#include "api/api.h"
#include "api/handlers.h"
#include "app/auth.h"
#include "app/errors.h"
#include "app/users.h"
#include "platform/http/static_files.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis {
namespace {

// Same text and status as RequireSystemAdmin's refusal; used when a body's ID is not the caller's
// own.
const AppError kForbidden{"Forbidden", 403};

// One element of a preferences list; false for an element that is not an object of texts.
bool readPreference(const boost::json::value& v, Preference& out) {
  // False for a non-object element or, through f.Ok(), for any of the four fields with a wrong
  // type; the keys here are lower-case, unlike the body keys elsewhere.
  if (!v.is_object()) return false;
  FieldReader f(v.get_object());
  f.Text("user_id", out.UserID);
  f.Text("category", out.Category);
  f.Text("name", out.Name);
  f.Text("value", out.Value);
  return f.Ok();
}

}  // namespace

API::Response API::updateName(Request& r) {
  std::string id, name, lastname;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("ID", id);
        f.Text("Name", name);
        f.Text("Lastname", lastname);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // The body names the account to change, and it must equal the caller's ID: ID "a" sent by user
  // "b" gives 403, and UpdateName is never called.
  if (id != user->ID) return ErrorResponse(kForbidden);
  if (auto err = UpdateName(app, id, name, lastname)) return ErrorResponse(*err);
  // Echoes the three decoded values as sent, not values read back from storage.
  return JsonResponse(boost::json::object{{"ID", id}, {"Name", name}, {"Lastname", lastname}});
}

API::Response API::updateEmail(Request& r) {
  std::string id, email;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("ID", id);
        f.Text("Email", email);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (id != user->ID) return ErrorResponse(kForbidden);
  if (auto err = UpdateEmail(app, id, email)) return ErrorResponse(*err);
  return JsonResponse(boost::json::object{{"ID", id}, {"Email", email}});
}

API::Response API::updatePassword(Request& r) {
  // Here the user is looked up before the body is decoded, so a caller without a session gets the
  // lookup's answer even when the body is malformed.
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  std::string password, oldPassword;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("Password", password);
        f.Text("OldPassword", oldPassword);
      })) {
    return ErrorResponse(*err);
  }
  // The session cookie's value, or an empty text when it is absent, is passed to UpdatePassword
  // along with both passwords and the user.
  const std::string currentKey = r.Cookie(kAuthCookie).value_or("");
  if (auto err = UpdatePassword(app, password, oldPassword, *user, currentKey)) {
    return ErrorResponse(*err);
  }
  return EmptyResponse();
}

API::Response API::uploadPhoto(Request& r) {
  // The form is parsed within PhotoFormLimits before the user is looked up, and every parse
  // failure, whatever its cause, answers 413 "File too big".
  auto form = platform::http::ParseMultipartForm(r, PhotoFormLimits());
  if (!form) {
    ovlog::Error("%s", form.error());
    return ErrorResponse(413, "File too big");
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto name = UploadPhoto(app, *user, *form);
  if (!name) return ErrorResponse(name.error());
  // The answer is the name UploadPhoto returns, as a JSON string.
  return JsonResponse(boost::json::value(*name));
}

// No user lookup here: any stored picture is served by the ID in the path, with its stored content
// type and nosniff, so the browser does not guess another type.
API::Response API::getPhoto(Request& r) {
  auto photo = PhotoFile(app, r.Var("id"));
  if (!photo) return ErrorResponse(photo.error());
  Response w;
  w.Header().Set("Content-Type", photo->second);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  platform::http::ServeBytes(r, w, photo->first.Name, std::move(photo->first.Bytes),
                             photo->first.ModifiedNanos);
  return w;
}

API::Response API::updateTimezone(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  std::string automatic, manual, useAutomatic, clock;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("AutomaticTimezone", automatic);
        f.Text("ManualTimezone", manual);
        f.Text("UseAutomaticTimezone", useAutomatic);
        f.Text("ClockDisplay", clock);
      })) {
    return ErrorResponse(*err);
  }
  if (auto err = UpdateTimezone(app, *user, automatic, manual, useAutomatic, clock)) {
    return ErrorResponse(*err);
  }
  return EmptyResponse();
}

API::Response API::getMyPreferences(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto prefs = GetMyPreferences(app, *user);
  if (!prefs) return ErrorResponse(prefs.error());
  return JsonResponse(ToJson(*prefs));
}

API::Response API::updateMyPreferences(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  // raw starts as JSON null; a null Preferences gives an empty list, which still goes to
  // UpdateUserPreferences.
  boost::json::value raw;
  if (auto err = DecodeBody(r, [&](FieldReader& f) { f.Value("Preferences", raw); })) {
    return ErrorResponse(*err);
  }
  std::vector<Preference> list;
  if (!raw.is_null()) {
    if (!raw.is_array()) {
      ovlog::Error("json: cannot read %s into Preferences", platform::json::KindName(raw));
      return ErrorResponse(kBadRequest);
    }
    for (const auto& v : raw.get_array()) {
      // Each element is appended before it is read; at the first bad one the request answers 400,
      // the partly filled list is dropped, and UpdateUserPreferences is never called.
      if (!readPreference(v, list.emplace_back())) {
        ovlog::Error("%s", "json: a preference is not an object of texts");
        return ErrorResponse(kBadRequest);
      }
    }
  }
  if (auto err = UpdateUserPreferences(app, *user, list)) return ErrorResponse(*err);
  return EmptyResponse();
}

}  // namespace orvalis
