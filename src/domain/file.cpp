#include "domain/file.h"

#include <boost/json.hpp>

namespace orvalis {

File NewDriveRoot(std::string id, std::string storage, std::string path, std::string name) {
  File root;
  root.ID = std::move(id);
  root.Storage = std::move(storage);
  root.Path = std::move(path);
  root.DisplayName = name;
  root.Name = std::move(name);
  root.Type = std::string(kDriveType);
  return root;
}

boost::json::value ToJson(const File& f) {
  boost::json::value metadata = nullptr;
  if (!f.Metadata.empty()) {
    boost::json::array list;
    list.reserve(f.Metadata.size());
    for (const auto& e : f.Metadata) list.push_back(ToJson(e));
    metadata = std::move(list);
  }
  return boost::json::object{{"id", f.ID},
                             {"owner", f.Owner},
                             {"parentDir", f.Parent},
                             {"storage", f.Storage},
                             {"name", f.DisplayName},
                             {"shared", f.Shared},
                             {"children", nullptr},
                             {"size", f.Size},
                             {"type", f.Type},
                             {"metadata", std::move(metadata)},
                             {"isFolder", f.IsFolder},
                             {"favourite", f.Favourite},
                             {"expiration", f.Expiration},
                             {"allowReshare", f.AllowReShare},
                             {"allowEdit", f.AllowEdit},
                             {"allowEditMeta", f.AllowEditMeta},
                             {"created", f.Created},
                             {"modified", f.Modified}};
}

boost::json::value ToJson(const std::vector<File>& files) {
  boost::json::array list;
  list.reserve(files.size());
  for (const auto& f : files) list.push_back(ToJson(f));
  return list;
}

}  // namespace orvalis
