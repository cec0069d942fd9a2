/*
 * Serialises share records into the JSON shapes their readers expect, decodes the visitor pass,
 * and builds share rows and link requests from existing records. User shares and links use lower
 * camel-case keys, while the pass and the public file use the field names themselves as keys.
 */
#include "domain/share.h"

#include <boost/json.hpp>

#include "platform/json/field_reader.h"

namespace orvalis {

boost::json::value ToJson(const SharedUsers& s) {
  return boost::json::object{{"id", s.ID},
                             {"owner", s.Owner},
                             {"name", s.Name},
                             {"lastname", s.LastName},
                             {"email", s.Email},
                             {"photo", s.Photo},
                             {"expiration", s.Expiration},
                             {"allowReshare", s.AllowReShare},
                             {"allowEdit", s.AllowEdit},
                             {"allowEditMeta", s.AllowEditMeta}};
}

boost::json::value ToJson(const SharedLinks& l) {
  return boost::json::object{{"id", l.ID},
                             {"name", l.FullName},
                             {"shareTime", l.ShareTime},
                             {"expiration", l.Expiration},
                             {"passwordProtected", l.PasswordProtected},
                             {"allowDownload", l.AllowDownload},
                             {"allowUpload", l.AllowUpload},
                             {"message", l.Message}};
}

boost::json::value PublicSharePass::ToJson() const {
  return boost::json::object{
      {"ShareToken", ShareToken}, {"Password", Password}, {"Authorized", Authorized}};
}

std::expected<PublicSharePass, std::string> PublicSharePass::FromJson(
    const boost::json::value& v) {
  // A pass that is not a JSON object fails here, before any field is read.
  if (!v.is_object()) return std::unexpected("pass: value is not a JSON object");
  PublicSharePass p;
  platform::json::FieldReader f(v.get_object());
  f.Text("ShareToken", p.ShareToken);
  f.Text("Password", p.Password);
  f.Bool("Authorized", p.Authorized);
  // Any error the reader reports fails the whole decode, so a partly filled pass is never
  // returned.
  if (!f.Ok()) return std::unexpected("pass: " + f.Error());
  return p;
}

boost::json::value ToJson(const PublicFile& f) {
  boost::json::value children = nullptr;
  // Children recurse through this same overload, so a folder's tree nests to any depth. A file
  // gets null rather than an empty array.
  if (f.Children) {
    boost::json::array list;
    list.reserve(f.Children->size());
    for (const PublicFile& c : *f.Children) list.push_back(ToJson(c));
    children = std::move(list);
  }
  return boost::json::object{
      {"ID", f.ID},
      {"Name", f.Name},
      {"Size", f.Size},
      {"Type", f.Type},
      {"Message", f.Message},
      {"Children", std::move(children)},
      {"User", boost::json::object{{"Name", f.User.Name}, {"LastName", f.User.LastName}}},
      {"AllowDownload", f.AllowDownload},
      {"AllowUpload", f.AllowUpload}};
}

SharedFile NewUserShare(const File& file, std::string_view parent, std::string_view initiator,
                        std::string_view recipientID, const ShareGrant& grant) {
  // ID and TimeShared keep their defaults, and Favourite stays false. Created comes from the file,
  // not from the current time.
  SharedFile row;
  row.FileID = file.ID;
  row.Parent = std::string(parent);
  row.Initiator = std::string(initiator);
  row.ShareType = SHARE_TYPE_USER;
  row.ShareWith = std::string(recipientID);
  row.Expiration = grant.Expiration;
  row.AllowReShare = grant.AllowReShare;
  row.AllowEdit = grant.AllowEdit;
  row.AllowEditMeta = grant.AllowEditMeta;
  row.Created = file.Created;
  return row;
}

Request ChildLinkRequest(const ExternalShare& link, const File& child) {
  Request req;
  // Item, Folder and Parent come from the child. Expiry, password, message, source and rights come
  // from the link.
  req.Item = child.ID;
  req.Expiration = link.Expiration;
  req.PasswordProtected = link.PasswordProtected;
  req.Password = link.Password;
  req.Folder = child.IsFolder;
  req.Message = link.Message;
  req.Parent = child.Parent;
  // The link's Source is copied rather than its own ShareToken, so the child's link joins the same
  // tree top.
  req.Source = link.Source;
  req.AllowDownload = link.AllowDownload;
  req.AllowUpload = link.AllowUpload;
  return req;
}

}  // namespace orvalis
