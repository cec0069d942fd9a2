/*
 * Turns metadata field definitions and per-file metadata entries into JSON objects. Fields and
 * Value already hold parsed JSON, so they are nested as structures, not as strings.
 */
#include "domain/file_metadata.h"

#include <boost/json.hpp>

namespace orvalis {

boost::json::value ToJson(const FileMetadata& m) {
  return boost::json::object{{"id", m.ID},           {"file_id", m.FileID},
                             {"type", m.Type},       {"title", m.Title},
                             {"fields", m.Fields},   {"created", m.Created},
                             {"updated", m.Updated}, {"created_by", m.CreatedBy}};
}

// The key order here must stay the same as writeJson(FileMetadataEntry) in the file listing code,
// or the two listing forms would differ.
boost::json::value ToJson(const FileMetadataEntry& e) {
  return boost::json::object{{"id", e.ID},
                             {"title", e.Title},
                             {"type", e.Type},
                             {"file_id", e.FileID},
                             {"metadata_id", e.MetadataID},
                             {"value", e.Value},
                             {"fields", e.Fields},
                             {"created", e.Created},
                             {"updated", e.Updated}};
}

}  // namespace orvalis
