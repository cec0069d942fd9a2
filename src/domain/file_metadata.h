// Metadata field definitions, and the values attached to files as the file listings carry them:
// each entry joined with the title, type and field description of its definition.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

namespace orvalis {

// A field definition. IDs are 36-character UUIDs.
struct FileMetadata {
  std::string ID;             // "id"
  std::string FileID;         // "file_id": never filled
  std::string Type;           // "type"
  std::string Title;          // "title"
  boost::json::value Fields;  // "fields": the description, stored as JSON text
  std::int64_t Created = 0;   // "created"
  std::int64_t Updated = 0;   // "updated": equal to Created
  std::string CreatedBy;      // "created_by": always "system"
};

struct FileMetadataEntry {
  std::string ID;          // "id", a 36-character UUID
  std::string Title;       // "title", the definition's
  std::string Type;        // "type", the definition's
  std::string FileID;      // "file_id"
  std::string MetadataID;  // "metadata_id"
  boost::json::value Value;   // "value": decoded JSON; "" when stored empty
  boost::json::value Fields;  // "fields": the definition's, decoded likewise
  std::int64_t Created = 0;   // "created"
  std::int64_t Updated = 0;   // "updated"
};

boost::json::value ToJson(const FileMetadata& m);
boost::json::value ToJson(const FileMetadataEntry& e);

}  // namespace orvalis
