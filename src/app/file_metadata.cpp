// File metadata: definitions (administrators, checked by the handlers) and the values users
// attach to files, under the rule "owner, or a share that allows editing metadata".
#include "app/app.h"
#include "app/errors.h"
#include "app/file_metadata.h"
#include "platform/json/json_writer.h"
#include "store/file_store.h"

namespace orvalis {

namespace {

// The 403 answer shared by adding and removing a value; updating refuses the same case with its
// own 400 text instead.
const AppError kCannotChangeMetadata{"You can't change metadata for this file", 403};

// This applies only after HasPermission has granted the record, so it can narrow access but never
// widen it: either the record's Owner is the user, or the record as returned carries
// AllowEditMeta.
bool mayEditMetadata(const File& file, const User& user) {
  return file.Owner == user.ID || file.AllowEditMeta;
}

}  // namespace

// A missing store and a refused insert both answer 400 "Failed to create metadata"; the store's
// detail is only logged, and FromStore turns an unreachable store or an exhausted conflict into
// 503.
std::expected<FileMetadata, AppError> CreateFileMetadata(App& app, std::string_view name,
                                                         std::string_view metaType,
                                                         const boost::json::value& values) {
  const AppError failed{"Failed to create metadata", 400};
  if (!app.Store.File) return std::unexpected(FromFailure("metadata: no file store", failed));
  // The values go to the store as a JSON value here, while editing serializes them to text first.
  auto made = app.Store.File->CreateFileMetadata(name, metaType, values);
  if (!made) return std::unexpected(FromStore(made.error(), failed));
  return std::move(*made);
}

std::expected<std::vector<FileMetadata>, AppError> GetFileMetadata(App& app) {
  const AppError failed{"Failed to retrieve metadata", 400};
  if (!app.Store.File) return std::unexpected(FromFailure("metadata: no file store", failed));
  auto list = app.Store.File->GetFileMetadata();
  if (!list) return std::unexpected(FromStore(list.error(), failed));
  return std::move(*list);
}

std::optional<AppError> EditFileMetadata(App& app, std::string_view id, std::string_view name,
                                         std::string_view metaType,
                                         const boost::json::value& values) {
  const AppError failed{"Failed to edit metadata", 400};
  if (!app.Store.File) return FromFailure("metadata: no file store", failed);
  // Unlike creation, the values are serialized to JSON text before the store sees them.
  auto done =
      app.Store.File->EditFileMetadata(id, name, metaType, platform::json::Serialize(values));
  if (!done) return FromStore(done.error(), failed);
  return std::nullopt;
}

std::optional<AppError> DeleteFileMetadata(App& app, std::string_view id) {
  // A definition that matched nothing is no error; a database that refused the delete is.
  const AppError failed{"Failed to delete metadata", 400};
  if (!app.Store.File) return FromFailure("metadata: no file store", failed);
  if (auto done = app.Store.File->DeleteFileMetadata(id); !done) {
    return FromStore(done.error(), failed);
  }
  return std::nullopt;
}

std::expected<FileMetadataEntry, AppError> AddMetadataEntryToFile(App& app, const User& user,
                                                                  std::string_view id,
                                                                  std::string_view metaid,
                                                                  std::string_view value) {
  // The steps run in this order: the access rule, then the edit rule, then the definition lookup,
  // then the insert. An error from the access rule is passed on unchanged.
  auto file = HasPermission(app, id, user);
  if (!file) return std::unexpected(file.error());
  if (!mayEditMetadata(*file, user)) return std::unexpected(kCannotChangeMetadata);
  auto definition = app.Store.File->GetFileMetadataByID(metaid);
  // Any failed lookup, whether an unknown definition or a store error, answers 400 "Bad request"
  // without going through FromStore. Nothing is logged and no 503 is given.
  if (!definition) return std::unexpected(kBadRequest);
  // The entry is attached to the ID of the granted record, not to the raw `id` argument.
  auto entry = app.Store.File->AddMetadataEntryToFile(file->ID, value, *definition);
  if (!entry) {
    return std::unexpected(FromStore(entry.error(), "Failed to add metadata", 400));
  }
  // The activity is written only after the insert succeeded, filed under the file's parent.
  CreateActivity(app, user.ID, "files", "file_meta", file->Parent, file->ID,
                 FileActivityParameters(*file, false));
  return std::move(*entry);
}

std::optional<AppError> UpdateFileMetadataEntry(App& app, const User& user, std::string_view id,
                                                const boost::json::value& value) {
  const AppError failed{"Failed to update metadata", 400};
  if (!app.Store.File) return FromFailure("metadata: no file store", failed);
  // The entry ID is resolved to the ID of the file it belongs to. Any failure here answers 400
  // "Failed to update metadata" without logging.
  auto fileID = app.Store.File->GetFileMetadataByFileID(id);
  if (!fileID) return failed;
  // An unknown entry gives no file ID, which the access rule refuses.
  auto file = HasPermission(app, *fileID, user);
  if (!file) return file.error();
  if (!mayEditMetadata(*file, user)) {
    return AppError{"You are not allowed to edit metadata", 400};
  }
  // The new value is handed to the store as a JSON value, not as text.
  if (auto done = app.Store.File->UpdateFileMetadataEntry(id, value); !done) {
    return FromStore(done.error(), failed);
  }
  CreateActivity(app, user.ID, "files", "file_meta", file->Parent, file->ID,
                 FileActivityParameters(*file, false));
  return std::nullopt;
}

std::optional<AppError> RemoveFileMetadataEntry(App& app, const User& user, std::string_view fileID,
                                                std::string_view id) {
  // Access is checked on the named file, and the delete is scoped to that file's ID. Unlike adding
  // and updating, removal writes no activity.
  auto file = HasPermission(app, fileID, user);
  if (!file) return file.error();
  if (!mayEditMetadata(*file, user)) return kCannotChangeMetadata;
  // An entry that matched nothing (unknown, or another file's) is no error; a refused delete is.
  if (auto done = app.Store.File->RemoveFileMetadataEntry(file->ID, id); !done) {
    return FromStore(done.error(), "Failed to remove metadata", 400);
  }
  return std::nullopt;
}

}  // namespace orvalis
