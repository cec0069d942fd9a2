// Public links under "/api/link", behind the session check: make a link (a tree for a folder),
// change or delete a whole tree. Each handler decodes its body first, then finds the user.
#include "api/api.h"
#include "api/handlers.h"
#include "app/links.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis {

void API::initPublic() {
  BaseRoutes.PublicLink->Post("/share", handler(&API::linkShare));
  BaseRoutes.PublicLink->Post("/update", handler(&API::updateLink));
  BaseRoutes.PublicLink->Post("/delete", handler(&API::deleteLink));
  BaseRoutes.PublicLink->Use(middleware(&API::RequireSession));
}

API::Response API::linkShare(Request& r) {
  // Qualified because inside API's methods the plain name Request is the HTTP request type; this
  // is the link record that LinkShare takes.
  orvalis::Request req;
  // Refused makes a body of JSON null a 400, like a non-object body, rather than a record with
  // every field at its zero value.
  auto bodyError = DecodeBody(r, [&](FieldReader& f) {
    f.Text("Item", req.Item);
    f.Text("Expiration", req.Expiration);
    f.Bool("PasswordProtected", req.PasswordProtected);
    f.Text("Password", req.Password);
    f.Bool("Folder", req.Folder);
    f.Text("Message", req.Message);
    f.Text("Parent", req.Parent);
    f.Text("Source", req.Source);
    f.Bool("AllowDownload", req.AllowDownload);
    f.Bool("AllowUpload", req.AllowUpload);
  }, NullBody::Refused);
  // AnswerAsUser calls the lambda before it returns, so capturing req by reference is enough; the
  // body error answers first, then a failed user lookup, and only a signed-in user reaches
  // LinkShare, which receives req moved.
  return AnswerAsUser(app, r, std::move(bodyError), [&](const User& user) -> Response {
    auto link = LinkShare(app, user, std::move(req));
    if (!link) return ErrorResponse(link.error());
    return JsonResponse(ToJson(*link));
  });
}

API::Response API::updateLink(Request& r) {
  LinkUpdate l;
  auto bodyError = DecodeBody(r, [&](FieldReader& f) {
    f.Text("Token", l.Token);
    f.Text("Expiration", l.Expiration);
    f.Bool("PasswordProtected", l.PasswordProtected);
    f.Text("Password", l.Password);
    f.Text("Message", l.Message);
    f.Bool("AllowDownload", l.AllowDownload);
    f.Bool("AllowUpload", l.AllowUpload);
  }, NullBody::Refused);
  return AnswerAsUser(app, r, std::move(bodyError), [&](const User& user) -> Response {
    // UpdateLink's error becomes the answer; on success the body is the JSON string "Link updated"
    // with a newline.
    if (auto err = UpdateLink(app, user, std::move(l))) return ErrorResponse(*err);
    return JsonResponse(boost::json::value("Link updated"));
  });
}

API::Response API::deleteLink(Request& r) {
  std::string token;
  auto bodyError =
      DecodeBody(r, [&](FieldReader& f) { f.Text("Token", token); }, NullBody::Refused);
  // Success answers 200 with no body, unlike updateLink's JSON string.
  return AnswerAsUser(app, r, std::move(bodyError), [&](const User& user) -> Response {
    if (auto err = DeleteLink(app, user, token)) return ErrorResponse(*err);
    return EmptyResponse();
  });
}

}  // namespace orvalis
