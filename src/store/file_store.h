// The store interface for the file tree, file metadata and the file share operations. Its
// operations are added with the area.
#pragma once

#include <memory>

namespace orvalis {

class FileStore {
 public:
  virtual ~FileStore() = default;
};

using FileStorePtr = std::shared_ptr<FileStore>;

}  // namespace orvalis
