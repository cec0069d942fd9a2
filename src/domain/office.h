// The document editor's configuration of one file for one user, as the front-end hands it to
// the editor and as its token signs it, and the table of the office types the editor opens.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace orvalis {

struct Info {
  std::string Folder;  // "folder"
  std::string Owner;   // "owner"; left out when empty
};

struct Permission {
  bool Edit = false;      // "edit"
  bool Download = false;  // "download"
};

struct Document {
  orvalis::Info Info;              // "info"
  std::string FileType;            // "fileType"
  orvalis::Permission Permissions;  // "permissions"
  std::string Key;                 // "key": the document key
  std::string Title;               // "title"
  std::string Url;                 // "url": where the document server fetches the file
};

struct OfficeUser {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

struct EditorConfig {
  std::string CallbackUrl;  // "callbackUrl"
  OfficeUser User;          // "user"
};

struct Config {
  orvalis::Document Document;          // "document"
  std::string Token;                   // "token": the signed claims below
  std::string DocumentType;            // "documentType"
  orvalis::EditorConfig EditorConfig;  // "editorConfig"
};

// Every key in the record's order.
boost::json::object ToJson(const Config& c);
// What the token signs: "document", "documentType" and "editorConfig", as in ToJson.
boost::json::object ConfigClaims(const Config& c);

// The editor's extension ("fileType") and document type of a MIME type. A type outside the
// table has no extension and the type "text".
struct OfficeType {
  std::string_view FileType;
  std::string_view DocumentType;
  bool Known = false;
};
OfficeType OfficeTypeOf(std::string_view mimeType);

}  // namespace orvalis
