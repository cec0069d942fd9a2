// The public link routes under "/api/res/": whether a registration or reset link is live, and
// setting the password through it. No session: the link token is the credential.
#include "api/api.h"
#include "api/handlers.h"
#include "app/errors.h"
#include "app/users.h"

namespace orvalis {

API::Response API::checkResetLink(Request& r) {
  if (auto err = IsValidLink(app, r.Var("token"))) return ErrorResponse(*err);
  return EmptyResponse();
}

API::Response API::setPassword(Request& r) {
  std::string password, confirm;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("Password", password);
        f.Text("ConfirmPassword", confirm);
      })) {
    return ErrorResponse(*err);
  }
  if (password != confirm) return ErrorResponse(400, "Passwords don't match");
  // Whatever refused it (an unknown or used link, a weak password), the caller learns only this.
  if (ResetPassword(app, r.Var("token"), password)) return ErrorResponse(kNotFound);
  return EmptyResponse();
}

}  // namespace orvalis
