// Project metadata: definitions (administrators, checked by the handlers), the values members
// attach to project items, and the check that a value of a "Labels" or "Dropdown" field names
// options of its definition.
#include "app/app.h"
#include "app/errors.h"
#include "app/project_metadata.h"
#include "app/projects.h"
#include "platform/json/json_writer.h"
#include "store/projects_store.h"

namespace orvalis {
namespace {

// Whether the JSON text `value` names options of the definition `id` ("Labels", "Dropdown";
// every other type, and an unknown definition, takes anything); the cause when it cannot tell.
std::expected<bool, std::string> CheckMetaValueDuplicate(App& app, std::string_view id,
                                                         std::string_view value);

// kValueUnchecked and kValueInvalid share their text but not their status: 400 when the value
// could not be checked, 403 when the check ran and the value names no option.
const AppError kCreateMetaFailed{"Failed to create metadata", 400};
const AppError kEditMetaFailed{"Failed to edit metadata", 400};
const AppError kDeleteMetaFailed{"Failed to delete metadata", 400};
const AppError kRetrieveMetaFailed{"Failed to retrieve metadata", 400};
const AppError kLoadProjectFailed{"Failed to load project", 400};
const AppError kNoGlobalAccess{"Don't have access", 400};
const AppError kMayNotEdit{"You are not allowed to edit this project", 403};
const AppError kValueUnchecked{"Can't find metadata value", 400};
const AppError kValueInvalid{"Can't find metadata value", 403};
const AppError kItemNotFound{"Can't find metadata item", 400};
const AppError kAddMetaFailed{"Failed to add metadata", 400};
const AppError kUpdateMetaFailed{"Failed to update metadata", 400};
constexpr std::string_view kSystemAdminRole = "system_admin";

// The default source_location is taken where storeMissing is called, so the failure is logged at
// the caller's line rather than here.
AppError storeMissing(const AppError& answer,
                      std::source_location where = std::source_location::current()) {
  return FromFailure("projects store missing", answer, where);
}

// The role must equal "system_admin" exactly.
bool isAdmin(const User& user) { return user.Role == kSystemAdminRole; }

// The option's "name" when it is a text.
const boost::json::string* optionName(const boost::json::object& option) {
  // Null when "name" is absent or is not a JSON string.
  const auto* name = option.if_contains("name");
  return name && name->is_string() ? &name->as_string() : nullptr;
}

std::string elementText(const boost::json::value& v) {
  // Strings appear without quotes and other JSON is serialized, so "red" shows as red and 3 as 3
  // in the "not found" message.
  return v.is_string() ? std::string(v.as_string()) : platform::json::Serialize(v);
}

// A list value: every element must be a text naming a "Labels" option.
std::expected<bool, std::string> listNamesOptions(std::string_view value,
                                                  const boost::json::array& options) {
  // This check never answers false. An element that matches no option becomes an error text, which
  // refuseUnlessValid turns into 400 rather than 403. An element that is not a string never
  // matches, and "[ ]" parses to an empty list and passes.
  auto list = platform::json::ParseAll(value);
  if (!list) return std::unexpected(list.error());
  if (!list->is_array()) return std::unexpected("value is not a JSON list");
  for (const boost::json::value& element : list->as_array()) {
    bool found = false;
    for (const boost::json::value& option : options) {
      // The scan stops at the first match, so options that are not objects are reported only when
      // they come before that match.
      if (!option.is_object()) return std::unexpected("Invalid object type");
      const auto* name = optionName(option.as_object());
      if (name && element.is_string() && element.as_string() == *name) {
        found = true;
        break;
      }
    }
    if (!found) return std::unexpected("Value " + elementText(element) + " not found");
  }
  return true;
}

// A single value, with its quotes taken away, must equal an option.
bool singleNamesOption(std::string_view value, std::string_view metaType,
                       const boost::json::array& options) {
  // Every double quote is dropped, not just those at the ends: "High" becomes High and "a"b"
  // becomes ab.
  std::string bare;
  for (const char c : value) {
    if (c != '"') bare.push_back(c);
  }
  for (const boost::json::value& option : options) {
    // Each type looks only at its own shape of option. Labels compares the "name" of object
    // options, and Dropdown compares options that are plain strings.
    if (metaType == kMetaLabels && option.is_object()) {
      if (const auto* name = optionName(option.as_object()); name && *name == bare) return true;
    }
    if (metaType == kMetaDropdown && option.is_string() && option.as_string() == bare) {
      return true;
    }
  }
  return false;
}

// The check's answer as the value routes give it.
std::optional<AppError> refuseUnlessValid(const std::expected<bool, std::string>& valid) {
  // Three outcomes: the check could not run (400 carrying the cause), the value names no option
  // (403), or the value is accepted (nullopt).
  if (!valid) return FromFailure(valid.error(), kValueUnchecked);
  if (!*valid) return kValueInvalid;
  return std::nullopt;
}

}  // namespace

// No role is checked here; the store's own failure is reported as kCreateMetaFailed.
std::expected<ProjectMetadata, AppError> CreateMeta(App& app, std::string_view name,
                                                    std::string_view metaType,
                                                    const boost::json::value& values,
                                                    std::string_view appName,
                                                    std::string_view projectID) {
  if (!app.Store.Projects) return std::unexpected(storeMissing(kCreateMetaFailed));
  auto made = app.Store.Projects->CreateProjectMetadata(name, metaType, values, appName, projectID);
  if (!made) return std::unexpected(FromStore(made.error(), kCreateMetaFailed));
  return std::move(*made);
}

std::optional<AppError> EditMeta(App& app, std::string_view id, std::string_view name,
                                 std::string_view metaType, const boost::json::value& values,
                                 const std::vector<Fields>& difference) {
  if (!app.Store.Projects) return storeMissing(kEditMetaFailed);
  // The values go to the store as serialized JSON text, and the difference list is passed through
  // unchanged.
  auto done = app.Store.Projects->EditProjectMetadata(
      id, name, metaType, platform::json::Serialize(values), difference);
  if (!done) return FromStore(done.error(), kEditMetaFailed);
  return std::nullopt;
}

std::optional<AppError> DeleteMeta(App& app, std::string_view id) {
  if (!app.Store.Projects) return storeMissing(kDeleteMetaFailed);
  if (auto done = app.Store.Projects->DeleteProjectMetadata(id); !done) {
    return FromStore(done.error(), kDeleteMetaFailed);
  }
  return std::nullopt;
}

std::expected<std::vector<ProjectMetadata>, AppError> GetMetaList(App& app,
                                                                  std::string_view projectID,
                                                                  const User& user) {
  // The global id is reserved for administrators. Any other id requires membership, and access is
  // decided before the store is checked.
  if (projectID == kGlobalMetadata) {
    if (!isAdmin(user)) return std::unexpected(kNoGlobalAccess);
  } else if (auto member = projectMembership(app, user, projectID); !member) {
    return std::unexpected(member.error());  // administrators who are no members too
  }
  if (!app.Store.Projects) return std::unexpected(storeMissing(kRetrieveMetaFailed));
  auto list = app.Store.Projects->GetMetaList(projectID);
  if (!list) return std::unexpected(FromStore(list.error(), kRetrieveMetaFailed));
  return std::move(*list);
}

std::expected<std::vector<ProjectMetadataEntry>, AppError> GetSelectedMeta(
    App& app, std::string_view projectID, const User& user) {
  // Administrators skip the membership lookup. Other users need a membership with a role other
  // than viewer, or they get the 403 answer.
  if (!isAdmin(user)) {
    auto member = projectMembership(app, user, projectID);
    if (!member) return std::unexpected(member.error());
    if (member->Role == kRoleViewer) return std::unexpected(kMayNotEdit);
  }
  if (!app.Store.Projects) return std::unexpected(storeMissing(kLoadProjectFailed));
  auto list = app.Store.Projects->GetSelectedMeta(projectID);
  if (!list) return std::unexpected(FromStore(list.error(), kLoadProjectFailed));
  return std::move(*list);
}

std::expected<ProjectMetadataEntry, AppError> AddProjectMeta(App& app, std::string_view id,
                                                             std::string_view metaid,
                                                             std::string_view value,
                                                             std::string_view projectID,
                                                             const User& user) {
  // Membership is required even of administrators, and viewers are refused.
  auto member = projectMembership(app, user, projectID);
  if (!member) return std::unexpected(member.error());
  if (member->Role == kRoleViewer) return std::unexpected(kMayNotEdit);
  // The check reports a missing store as an error, so the store call below is reached only when
  // the store exists.
  if (auto err = refuseUnlessValid(CheckMetaValueDuplicate(app, metaid, value))) {
    return std::unexpected(*err);
  }
  auto entry = app.Store.Projects->AddMetadataToProject(id, metaid, value, projectID);
  if (!entry) return std::unexpected(FromStore(entry.error(), kAddMetaFailed));
  return std::move(*entry);
}

std::optional<AppError> UpdateProjectMeta(App& app, std::string_view id,
                                          const boost::json::value& value,
                                          std::string_view projectID, const User& user) {
  auto member = projectMembership(app, user, projectID);
  if (!member) return member.error();
  if (member->Role == kRoleViewer) return kMayNotEdit;
  // The entry is looked up to find the definition it belongs to. An empty id means the entry is
  // not in this project.
  auto metaid = app.Store.Projects->GetProjectMetadataEntry(id, projectID);
  if (!metaid) return FromStore(metaid.error(), kItemNotFound);
  if (metaid->empty()) return kItemNotFound;
  // The check then sees JSON text, as AddProjectMeta's raw value does. A string value such as High
  // arrives as "High", and singleNamesOption strips its quotes.
  const std::string encoded = platform::json::Serialize(value);
  if (auto err = refuseUnlessValid(CheckMetaValueDuplicate(app, *metaid, encoded))) return err;
  if (auto done = app.Store.Projects->UpdateProjectMetadataEntry(id, value); !done) {
    return FromStore(done.error(), kUpdateMetaFailed);
  }
  return std::nullopt;
}

namespace {

std::expected<bool, std::string> CheckMetaValueDuplicate(App& app, std::string_view id,
                                                         std::string_view value) {
  if (!app.Store.Projects) return std::unexpected("projects store missing");
  auto definition = app.Store.Projects->GetProjectMetadataByID(id);
  // The store's failure detail becomes the cause, so the caller answers 400.
  if (!definition) return std::unexpected(definition.error().detail);
  // An unknown definition comes back empty, of no type with options: anything goes.
  if (!HasOptions(definition->Type)) return true;
  boost::json::array options;  // JSON null holds no options
  // The array of options is copied. Null counts as no options, and any other kind of JSON is an
  // error.
  if (definition->Fields.is_array()) {
    options = definition->Fields.as_array();
  } else if (!definition->Fields.is_null()) {
    return std::unexpected("metadata " + definition->ID + ": options are not a JSON list");
  }
  // Only the length is tested, so any two-character value passes without looking at the options.
  if (value.size() == 2) return true;  // "" or [], nothing chosen
  // A leading '[' selects the list check. Anything else, numbers included, is treated as a single
  // value.
  if (!value.empty() && value.front() == '[') return listNamesOptions(value, options);
  // With no options, a single value answers false (403), while a non-empty list fails as "not
  // found" (400).
  return singleNamesOption(value, definition->Type, options);
}

}  // namespace

}  // namespace orvalis
