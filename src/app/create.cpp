// Creating documents (from the blank templates) and folders.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "app/app.h"
#include "app/errors.h"
#include "app/files.h"
#include "shared/filestore/file_backend.h"
#include "shared/filestore/local_io.h"
#include "store/file_store.h"
#include "store/user_store.h"
#include "utils/paths.h"

namespace orvalis {
namespace {

const AppError kNoPermission{"You have no permission for this file", 403};

// The new document gets the user shares of its folder (not a drive root): 400 "failed to
// create file" when they cannot be read, 400 "Error" when one cannot be written.
std::expected<void, AppError> shareLikeFolder(App& app, const File& folder, const File& created,
                                              const User& user);

// The blank document of each creatable type, relative to the working directory.
std::optional<std::string_view> templateFor(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kTemplates[] = {
      {"text/plain", "templates/text.txt"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
       "templates/excel.xlsx"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "templates/word.docx"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
       "templates/powerpoint.pptx"},
  };
  for (const auto& [t, path] : kTemplates) {
    if (t == type) return path;
  }
  return std::nullopt;
}

// An open template with its length, streamed to the backend rather than read into memory.
struct TemplateFile {
  std::unique_ptr<FdReader> reader;
  std::int64_t size = 0;
};

std::expected<TemplateFile, std::string> openTemplate(const std::string& path) {
  auto fd = filestore::OpenFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error().text);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected("stat " + path + " failed");
  return TemplateFile{std::make_unique<FdReader>(fd->release(), true, path),
                      static_cast<std::int64_t>(st.st_size)};
}

// The rest of a creation, none of which can fail it: the folder's links, the activity row and
// the notification to the users the new item is now shared with.
void announceCreated(App& app, const File& folder, const File& created, const User& user,
                     const std::string& message) {
  if (auto links = createExternalFile(app, created); !links) {
    ovlog::Error("failed to create external file: %s", links.error().detail);
  }
  CreateActivity(app, user.ID, "files", "file_create", folder.ID, created.ID,
                 FileActivityParameters(created, false));
  CreateNotification(app, created.ID, user, message, "files", "file_create");
}

// The record as stored, read back after the insert; 409 when it cannot be read.
std::expected<File, AppError> readBack(FileStore& files, const std::string& id) {
  auto stored = files.Find(id);
  if (!stored) return std::unexpected(FromStore(stored.error(), kFailedToCreateFile));
  if (!*stored) {
    return std::unexpected(
        FromFailure("files: new item " + id + " not found after the insert", kFailedToCreateFile));
  }
  return std::move(**stored);
}

// Undoes a document that failed after its object was written, so that a failed creation leaves
// neither an object without a record nor a record without its bytes. `files` is given once the
// record may exist: the record and any shares written for it go too.
void discardDocument(FileBackend& backend, FileStore* files, const File& doc) {
  if (auto removed = backend.RemoveFile(doc.ID); !removed) {
    ovlog::Error("%s", removed.error().text);
  }
  if (files == nullptr) return;
  if (auto unshared = files->DeleteSharesForFile(doc.ID); !unshared) {
    ovlog::Error("%s", unshared.error().detail);
  }
  if (auto deleted = files->Delete(doc.ID, doc.Storage); !deleted) {
    ovlog::Error("%s", deleted.error().detail);
  }
}

std::expected<void, AppError> shareLikeFolder(App& app, const File& folder, const File& created,
                                              const User& user) {
  const AppError notShared{"failed to create file", 400};
  auto grants = InheritedGrants(app, folder, created.Owner);
  if (!grants) return std::unexpected(FromStore(grants.error(), notShared));
  const std::vector<SharedFile> rows = InheritedRows(folder, created, user, *grants);
  if (rows.empty()) return {};
  if (auto shared = app.Store.File->NewShares(rows); !shared) {
    return std::unexpected(FromStore(shared.error(), kInsertFailed));
  }
  return {};
}

}  // namespace

std::expected<File, AppError> CreateDocument(App& app, const User& user,
                                             const FileCrateRequest& d) {
  auto folder = HasPermission(app, d.ID, user);
  if (!folder) return std::unexpected(folder.error());
  if (!MayWrite(*folder, user)) return std::unexpected(kNoPermission);
  const std::string name = d.DocName + "." + d.Extension;
  if (!HoldsChildren(*folder) || !utils::IsSingleName(name, utils::NameRule::ItemName) ||
      IsReservedItemType(d.Type)) {
    return std::unexpected(kBadRequest);
  }

  File doc = NewChildRecord(*folder, user, name, d.Type);

  // A node missing from the storage configuration fails at the write.
  const auto backend = BackendFor(app, doc.Storage, kFailedToCreateFile);
  if (backend && (*backend)->FileExists(doc.ID)) {
    return std::unexpected(FromFailure("File exists", kServerError));
  }
  const auto templatePath = templateFor(d.Type);
  if (!templatePath) return std::unexpected(AppError{"unknown file type", 400});
  auto blank = openTemplate(std::string(*templatePath));
  if (!blank) return std::unexpected(FromFailure(blank.error(), kFailedToCreateFile));
  if (!backend) return std::unexpected(backend.error());
  FileBackend& node = **backend;
  if (auto written = node.WriteFile(doc.ID, *blank->reader, blank->size); !written) {
    return std::unexpected(FromFileError(written.error(), kFailedToCreateFile));
  }
  doc.Size = blank->size;  // what was written, should the node not tell
  if (auto size = node.FileSize(doc.ID); size) {
    doc.Size = *size;
  } else {
    ovlog::Error("%s", size.error().text);
  }

  if (auto free = isFreeSpace(app, user, doc.Size); !free || !*free) {
    if (auto removed = node.RemoveFile(doc.ID); !removed) {
      ovlog::Error("%s", removed.error().text);
    }
    return std::unexpected(kNoSpaceLeft);
  }
  if (auto added = app.Store.File->AddFile(doc); !added) {
    discardDocument(node, nullptr, doc);
    return std::unexpected(FromStore(added.error(), kFailedToCreateFile));
  }
  auto created = readBack(*app.Store.File, doc.ID);
  if (!created) {
    discardDocument(node, app.Store.File.get(), doc);
    return created;
  }

  if (folder->Type != kDriveType) {
    if (auto shared = shareLikeFolder(app, *folder, *created, user); !shared) {
      discardDocument(node, app.Store.File.get(), doc);
      return std::unexpected(shared.error());
    }
  }
  announceCreated(app, *folder, *created, user, "created " + created->DisplayName);
  return created;
}

std::expected<File, AppError> CreateFolder(App& app, const User& user, std::string_view name,
                                           std::string_view id) {
  auto folder = HasPermission(app, id, user);
  if (!folder) return std::unexpected(folder.error());
  if (!MayWrite(*folder, user)) return std::unexpected(kNoPermission);
  if (!HoldsChildren(*folder) || !utils::IsSingleName(name, utils::NameRule::ItemName)) {
    return std::unexpected(kBadRequest);
  }

  const std::string path = CreateFilePath(*folder, user);
  if (auto free = isFreeSpace(app, user, 0); !free || !*free) return std::unexpected(kNoSpaceLeft);
  auto newID = app.Store.File->AddFolder(user.ID, folder->ID, folder->Storage, path, 0, name, name,
                                         folder->Shared);
  if (!newID) return std::unexpected(FromStore(newID.error(), kFailedToCreateFile));
  auto created = readBack(*app.Store.File, *newID);
  if (!created) return created;

  if (auto shared = inheritFolderShares(app, *folder, *created, user); !shared) {
    return std::unexpected(FromStore(shared.error(), kInsertFailed));
  }
  announceCreated(app, *folder, *created, user, "created new folder: " + created->DisplayName);
  return created;
}

}  // namespace orvalis
