// Records of the two ways an item is shared: the recipients of user shares as the owner sees
// them, and public links (a row of external_share and the form shown to the link's owner).
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace orvalis
