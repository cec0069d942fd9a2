// Metadata of files: the definitions and the values on files.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/file_metadata.h"
#include "domain/user.h"

namespace orvalis {

class App;

// Definitions: create (400 "Failed to create metadata"), list (400 "Failed to retrieve
// metadata"), edit (400 "Failed to edit metadata"), delete with every value attached through
// it (400 "Failed to delete metadata" when the database refuses; no match is success).
std::expected<FileMetadata, AppError> CreateFileMetadata(App& app, std::string_view name,
                                                         std::string_view metaType,
                                                         const boost::json::value& values);
std::expected<std::vector<FileMetadata>, AppError> GetFileMetadata(App& app);
std::optional<AppError> EditFileMetadata(App& app, std::string_view id, std::string_view name,
                                         std::string_view metaType,
                                         const boost::json::value& values);
std::optional<AppError> DeleteFileMetadata(App& app, std::string_view id);
// Values on files, for the owner or a holder of a share that allows editing metadata; adding
// and updating write a "file_meta" activity. `value` of a new entry is JSON text, stored as
// written.
std::expected<FileMetadataEntry, AppError> AddMetadataEntryToFile(App& app, const User& user,
                                                                  std::string_view id,
                                                                  std::string_view metaid,
                                                                  std::string_view value);
std::optional<AppError> UpdateFileMetadataEntry(App& app, const User& user, std::string_view id,
                                                const boost::json::value& value);
// Removing an entry that matches nothing is success; 400 "Failed to remove metadata" when
// the database refuses.
std::optional<AppError> RemoveFileMetadataEntry(App& app, const User& user, std::string_view fileID,
                                                std::string_view id);

}  // namespace orvalis
