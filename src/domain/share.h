// Records of the two ways an item is shared: the recipients of user shares as the owner sees
// them, and public links (a row of external_share and the form shown to the link's owner).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/file.h"

namespace orvalis {

// One recipient of a user share of an item.
struct SharedUsers {
  std::string ID;             // "id": the recipient's user ID
  bool Owner = false;         // "owner": the recipient owns the item
  std::string Name;           // "name"
  std::string LastName;       // "lastname"
  std::string Email;          // "email"
  std::string Photo;          // "photo"
  std::string Expiration;     // "expiration"
  bool AllowReShare = false;  // "allowReshare"
  bool AllowEdit = false;     // "allowEdit"
  bool AllowEditMeta = false;  // "allowEditMeta"
  std::int64_t FileID = 0;     // never serialised
};

boost::json::value ToJson(const SharedUsers& s);

// One row of external_share.
struct ExternalShare {
  std::string ID, Owner, FileID;
  bool PasswordProtected = false;
  std::string Password;  // bcrypt hash; never serialised
  std::string Source;    // token of the link tree's top link; never serialised
  std::string Parent, ShareToken;
  std::int64_t ShareTime = 0;
  std::string Message, Expiration;
  bool AllowDownload = false, AllowUpload = false;
  std::int64_t Downloaded = 0, Accessed = 0;
  bool Active = false;  // never serialised
};

// One row of file_share.
struct SharedFile {
  std::string ID;              // "id"
  std::string FileID;          // "file_id"
  std::string Parent;          // "parentDir"
  std::string Initiator;       // "initiator"
  int ShareType = SHARE_TYPE_USER;  // "share_type"
  std::string ShareWith;       // "share_with"
  bool Favourite = false;      // "favourite": no column, always false
  std::string Expiration;      // "expiration"
  bool AllowReShare = false;   // "allowReshare"
  bool AllowEdit = false;      // "allowEdit"
  bool AllowEditMeta = false;  // "allowEditMeta"
  std::int64_t TimeShared = 0;  // "time_shared"
  std::int64_t Created = 0;     // "created"
};

// The rights a user share gives its recipient.
struct ShareGrant {
  std::string Expiration;
  bool AllowReShare = false, AllowEdit = false, AllowEditMeta = false;
};

// The user share of `file` below `parent` for the user `recipientID`, made by the user named
// `initiator`; it keeps the file's creation time.
SharedFile NewUserShare(const File& file, std::string_view parent, std::string_view initiator,
                        std::string_view recipientID, const ShareGrant& grant);

// The body of a share request: keys are the field names, matched without case.
struct FileShare {
  std::vector<std::string> Users;  // recipients' user IDs
  std::string FileID;
  std::string Expiration;
  bool AllowReshare = false, AllowEdit = false, AllowEditMeta = false;
};

// The body of a change to one recipient's share of an item.
struct FileSharePatch {
  std::string ID;  // the recipient's user ID
  std::string FileID;
  bool AllowEdit = false, AllowEditMeta = false, AllowReShare = false;
  std::string Expiration;
};

// A request for a public link (also built by the server when a new child inherits its folder's
// links). Password is the client's plain text until it is replaced by its bcrypt hash.
struct Request {
  std::string Item;
  std::string Expiration;
  bool PasswordProtected = false;
  std::string Password;
  bool Folder = false;  // set by the server, not stored
  std::string Message, Parent, Source;
  bool AllowDownload = false, AllowUpload = false;
};

// The request for a new child's link in the tree of its folder's `link`: the link's expiry,
// password (already the stored hash), message, source and rights, for the child item.
Request ChildLinkRequest(const ExternalShare& link, const File& child);

// A public link as shown to its owner.
struct SharedLinks {
  std::string ID;        // "id": the link's token
  std::string FullName;  // "name": the owner's first and last name
  std::int64_t ShareTime = 0;  // "shareTime"
  std::string Expiration;      // "expiration"
  bool PasswordProtected = false;  // "passwordProtected"
  bool AllowDownload = false;      // "allowDownload"
  bool AllowUpload = false;        // "allowUpload"
  std::string Message;             // "message"
};

boost::json::value ToJson(const SharedLinks& l);

// The body of a change to a link tree, named by any of its tokens. Password is plain text.
struct LinkUpdate {
  std::string Token;
  std::string Expiration;
  bool PasswordProtected = false;
  std::string Password;
  std::string Message;
  bool AllowDownload = false, AllowUpload = false;
};

// A row of external_share with the item it links, for listing a folder link's children.
struct LinkedItem {
  ExternalShare Link;
  File Item;
};

// A visitor's one-day pass for one link tree, kept in Redis under a random key named by the
// "password" cookie. Keys are the field names.
struct PublicSharePass {
  std::string ShareToken;  // the tree's top token (Source), empty for an unauthorized pass
  std::string Password;    // the tree's bcrypt hash when the pass was made
  bool Authorized = false;

  boost::json::value ToJson() const;
  // A value that is not an object or has a field of the wrong type is an error.
  static std::expected<PublicSharePass, std::string> FromJson(const boost::json::value& v);
};

// The owner of a linked item as a visitor sees it.
struct UserInfo {
  std::string Name, LastName;
};

// What a visitor sees of a linked item; keys are the field names.
struct PublicFile {
  std::string ID;  // the link's token
  std::string Name;
  std::int64_t Size = 0;
  std::string Type;
  std::string Message;
  std::optional<std::vector<PublicFile>> Children;  // null for a file, a list for a folder
  UserInfo User;
  bool AllowDownload = false, AllowUpload = false;
};

boost::json::value ToJson(const PublicFile& f);

}  // namespace orvalis
