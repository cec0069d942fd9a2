// Two-factor enrolment under "/api/users": a new secret with its QR code, and switching the
// second factor on (with a first code) or off.
#include "api/api.h"
#include "api/handlers.h"
#include "app/app.h"
#include "app/users.h"

namespace orvalis {

API::Response API::generateMfa(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto made = GenerateMfa(app, *user);
  if (!made) return ErrorResponse(made.error());
  return JsonResponse(ToJson(*made));
}

API::Response API::setMfa(Request& r) {
  bool activate = false;
  std::string token;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Bool("Activate", activate);
        f.Text("Token", token);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  const std::string client = app.Server.ClientAddress(r);
  auto err = activate ? EnableMfa(app, *user, token, client)
                      : DisableMfa(app, *user, token, client);
  if (err) return ErrorResponse(*err);
  return EmptyResponse();
}

}  // namespace orvalis
