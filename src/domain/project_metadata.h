// Project metadata: typed fields that administrators define, for one project or for all of
// them ("Global"), and the values project members attach to the items of a project. IDs are
// 36-character UUIDs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace orvalis {

inline constexpr std::string_view kGlobalMetadata = "Global";
// The two types whose values must name options of their definition.
inline constexpr std::string_view kMetaLabels = "Labels";    // options: objects with a "name"
inline constexpr std::string_view kMetaDropdown = "Dropdown";  // options: texts

struct ProjectMetadata {
  std::string ID;             // "id"
  std::string App;            // "app": lists for a project select "Projects"
  std::string Type;           // "type"
  std::string Title;          // "title"
  boost::json::value Fields;  // "fields": the options as the client sent them
  std::string ProjectID;      // "project_id": left out when empty
  std::int64_t Created = 0;   // "created"
  std::int64_t Updated = 0;   // "updated": equal to Created
  std::string CreatedBy;      // "created_by": always "system"
};

struct ProjectMetadataEntry {
  std::string ID;          // "id"
  std::string ItemID;      // "item_id": as the client sent it
  std::string MetadataID;  // "metadata_id"
  std::string Value;       // "value": JSON text
  std::string ProjectID;   // "project_id"
  std::int64_t Created = 0;  // "created"
  std::int64_t Updated = 0;  // "updated": equal to Created
};

// One option of a definition as an edit names the removed ones; only Name is used.
struct Fields {
  std::string ID;
  std::string Color;
  std::string Name;
};

inline bool HasOptions(std::string_view metaType) {
  return metaType == kMetaLabels || metaType == kMetaDropdown;
}

boost::json::value ToJson(const ProjectMetadata& m);
boost::json::value ToJson(const ProjectMetadataEntry& e);
boost::json::value ToJson(const std::vector<ProjectMetadata>& list);
boost::json::value ToJson(const std::vector<ProjectMetadataEntry>& list);

}  // namespace orvalis
