// The store interface for projects, tasks and project metadata. Its operations are added with the
// area.
#pragma once

#include <memory>

namespace orvalis {

class ProjectsStore {
 public:
  virtual ~ProjectsStore() = default;
};

using ProjectsStorePtr = std::shared_ptr<ProjectsStore>;

}  // namespace orvalis
