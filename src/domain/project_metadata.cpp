/*
 * Turns metadata definitions and entries into JSON objects, either one at a time or as arrays that
 * keep the list order. Both array forms share one template.
 */
#include "domain/project_metadata.h"

#include <boost/json.hpp>

namespace orvalis {

boost::json::value ToJson(const ProjectMetadata& m) {
  boost::json::object o{{"id", m.ID},         {"app", m.App},       {"type", m.Type},
                        {"title", m.Title},   {"fields", m.Fields}};
  // project_id appears only when ProjectID is non-empty. Fields is written as the stored JSON
  // value, as it is.
  if (!m.ProjectID.empty()) o["project_id"] = m.ProjectID;
  o["created"] = m.Created;
  o["updated"] = m.Updated;
  o["created_by"] = m.CreatedBy;
  return o;
}

boost::json::value ToJson(const ProjectMetadataEntry& e) {
  return boost::json::object{{"id", e.ID},
                             {"item_id", e.ItemID},
                             {"metadata_id", e.MetadataID},
                             {"value", e.Value},
                             {"project_id", e.ProjectID},
                             {"created", e.Created},
                             {"updated", e.Updated}};
}

namespace {

// Overload resolution picks the single-item ToJson for T. Each list maps item by item into an
// array of the same length, and an empty list gives an empty array.
template <class T>
boost::json::value listToJson(const std::vector<T>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const T& item : list) out.push_back(ToJson(item));
  return out;
}

}  // namespace

boost::json::value ToJson(const std::vector<ProjectMetadata>& list) { return listToJson(list); }

boost::json::value ToJson(const std::vector<ProjectMetadataEntry>& list) {
  return listToJson(list);
}

}  // namespace orvalis
