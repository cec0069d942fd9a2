// The factory that turns a storage node's settings into its backend.
#include "shared/filestore/file_backend.h"

#include "shared/filestore/local_file_backend.h"
#include "shared/filestore/s3_file_backend.h"

namespace orvalis {

std::expected<FileBackendPtr, std::string> NewFileBackend(const FileBackendSettings& settings) {
  if (settings.DriverName == "s3") {
    auto backend = NewS3FileBackend(settings);
    if (!backend) return std::unexpected(backend.error());
    return FileBackendPtr(std::move(*backend));
  }
  if (settings.DriverName == "local") {
    return std::make_unique<LocalFileBackend>(settings.Directory);
  }
  return std::unexpected(std::string("no valid filestorage driver found"));
}

}  // namespace orvalis
