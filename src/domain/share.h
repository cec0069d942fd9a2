// Records of the two ways an item is shared: the recipients of user shares as the owner sees
// them, and public links (a row of external_share and the form shown to the link's owner).
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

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
