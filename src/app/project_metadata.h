// Metadata of projects: the definitions and the values on projects.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/project_metadata.h"
#include "domain/user.h"

namespace orvalis {

class App;

// Definitions (administrators, checked by the handlers): create (400 "Failed to create
// metadata"), edit (400 "Failed to edit metadata", nothing changed when a stored value does
// not decode), delete with its values (400 "Failed to delete metadata" when the database
// refuses; no match is success).
std::expected<ProjectMetadata, AppError> CreateMeta(App& app, std::string_view name,
                                                    std::string_view metaType,
                                                    const boost::json::value& values,
                                                    std::string_view appName,
                                                    std::string_view projectID);
std::optional<AppError> EditMeta(App& app, std::string_view id, std::string_view name,
                                 std::string_view metaType, const boost::json::value& values,
                                 const std::vector<Fields>& difference);
std::optional<AppError> DeleteMeta(App& app, std::string_view id);
// The project's definitions for its members; "Global" ones only for administrators (400
// "Don't have access").
std::expected<std::vector<ProjectMetadata>, AppError> GetMetaList(App& app,
                                                                  std::string_view projectID,
                                                                  const User& user);
// The project's values: administrators, or members who are no viewers.
std::expected<std::vector<ProjectMetadataEntry>, AppError> GetSelectedMeta(
    App& app, std::string_view projectID, const User& user);
// Values, by members who are no viewers, that pass CheckMetaValueDuplicate: `value` of
// AddProjectMeta is JSON text and stored as given, UpdateProjectMeta stores the encoding.
std::expected<ProjectMetadataEntry, AppError> AddProjectMeta(App& app, std::string_view id,
                                                             std::string_view metaid,
                                                             std::string_view value,
                                                             std::string_view projectID,
                                                             const User& user);
std::optional<AppError> UpdateProjectMeta(App& app, std::string_view id,
                                          const boost::json::value& value,
                                          std::string_view projectID, const User& user);

}  // namespace orvalis
