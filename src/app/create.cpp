// Creating documents and folders, and what every new child of a folder gets from it: its
// location, the quota test, the folder's user shares and public links.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include "app/app.h"
#include "shared/filestore/file_backend.h"
#include "shared/filestore/local_io.h"
#include "store/file_store.h"
#include "store/share_store.h"
#include "store/user_store.h"
#include "utils/utils.h"

namespace orvalis {

namespace {

const AppError kBadRequest{"Bad request", 400};
const AppError kNoSpace{"No space left", 507};
const AppError kFailedToCreate{"Failed to create file", 409};
const AppError kShareFailed{"Error", 400};

// Slash-path joining: empty parts dropped, then the whole cleaned; "" when every part is empty.
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? std::string() : utils::CleanPath(joined);
}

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

// The whole-number part of a quota such as "10 GB" or "10GB".
std::optional<std::int64_t> parseQuota(std::string_view quota) {
  constexpr std::string_view kTrim = " GB";
  const auto first = quota.find_first_not_of(kTrim);
  if (first == std::string_view::npos) return std::nullopt;
  quota = quota.substr(first, quota.find_last_not_of(kTrim) - first + 1);
  if (quota.front() == '+') quota.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(quota.data(), quota.data() + quota.size(), v);
  if (ec != std::errc() || end != quota.data() + quota.size()) return std::nullopt;
  return v;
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
  if (auto links = app.createExternalFile(created); !links) {
    ovlog::Error("failed to create external file: %s", links.error().detail);
  }
  app.CreateActivity(user.ID, "files", "file_create", folder.ID, created.ID,
                     FileActivityParameters(created, false));
  app.CreateNotification(created.ID, user, message, "files", "file_create");
}

}  // namespace

bool ValidNewItemName(std::string_view name) {
  // A "/" would put the item's subtree inside another folder's locations.
  if (!utils::IsValidName(name)) return false;
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool HoldsChildren(const File& f) { return f.IsFolder || f.Type == kDriveType; }

bool IsStorageRoot(const File& f) { return f.Type == kDriveType && f.Owner.empty(); }

bool IsReservedItemType(std::string_view type) {
  // The column compares without regard to trailing blanks; case and outer blanks are dropped
  // too, so that no spelling of a reserved type gets through.
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = type.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return false;
  type = type.substr(first, type.find_last_not_of(kBlanks) - first + 1);
  auto same = [type](std::string_view reserved) {
    return type.size() == reserved.size() &&
           std::equal(type.begin(), type.end(), reserved.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  return same(kDriveType) || same(kFolderType);
}

std::string CreateFilePath(const File& file, const User& user) {
  if (file.Type == kDriveType) return joinPath({file.Path, user.Username, file.Name});
  return joinPath({file.Path, file.Name});
}

std::expected<bool, std::string> App::isFreeSpace(const User& user, std::int64_t fileSize) {
  if (user.Quota == "Unlimited") return true;
  if (!Store.File) {
    ovlog::Error("files: no file store");
    return std::unexpected("no file store");
  }
  // The user's own bytes wherever they lie, and the parts of uploads not yet finished: room
  // must not depend on what other users keep, nor on how deep a file sits.
  auto used = Store.File->GetUsedSpace(user.ID);
  if (!used) {
    ovlog::Error("%s", used.error().detail);
    return std::unexpected(used.error().detail);
  }
  const auto quota = parseQuota(user.Quota);
  if (!quota) {
    ovlog::Error("quota: cannot read the quota %q of user %s", user.Quota, user.ID);
    return std::unexpected("unreadable quota");
  }
  // Added as doubles so that no pair of sizes can overflow.
  const double gib = (static_cast<double>(fileSize) + static_cast<double>(*used)) *
                     std::ldexp(1.0, -30);
  return gib < static_cast<double>(*quota);
}

std::expected<void, StoreError> App::createExternalFile(const File& file) {
  if (!Store.Share) return std::unexpected(StoreError::Unavailable("no public link store"));
  auto links = Store.Share->FindByID(file.Parent);
  if (!links) return std::unexpected(links.error());
  for (const ExternalShare& link : *links) {
    // A switched-off link must not come back to life on the new child.
    if (!link.Active) continue;
    Request req;
    req.Item = file.ID;
    req.Expiration = link.Expiration;
    req.PasswordProtected = link.PasswordProtected;
    req.Password = link.Password;  // already the stored hash
    req.Message = link.Message;
    req.Source = link.Source;
    req.AllowDownload = link.AllowDownload;
    req.AllowUpload = link.AllowUpload;
    req.Folder = file.IsFolder;
    req.Parent = file.Parent;
    auto token = utils::NewToken();
    if (!token) return std::unexpected(StoreError::Unavailable("token: " + token.error()));
    if (auto made = Store.Share->NewShare(link.Owner, *token, req); !made) {
      return std::unexpected(made.error());
    }
  }
  return {};
}

std::expected<void, StoreError> App::inheritFolderShares(const File& folder, const File& child,
                                                         const User& creator,
                                                         const std::vector<User>& folderUsers) {
  if (folder.Type == kDriveType) return {};
  if (!Store.File) return std::unexpected(StoreError::Unavailable("no file store"));
  auto shareWith = [&](std::string_view userID) {
    return Store.File->NewShare(child, folder.ID, SHARE_TYPE_USER, "0", creator.Username, userID,
                                folder.Expiration, folder.AllowReShare, folder.AllowEdit,
                                folder.AllowEditMeta);
  };
  for (const User& u : folderUsers) {
    if (u.ID == creator.ID) continue;
    if (auto r = shareWith(u.ID); !r) return std::unexpected(r.error());
  }
  if (!folder.IsOwner(creator.ID)) {
    if (auto r = shareWith(folder.Owner); !r) return std::unexpected(r.error());
  }
  return {};
}

namespace {

// The record as stored, read back after the insert; 409 when it cannot be read.
std::expected<File, AppError> readBack(FileStore& files, const std::string& id) {
  auto stored = files.Find(id);
  if (!stored) {
    ovlog::Error("%s", stored.error().detail);
    return std::unexpected(kFailedToCreate);
  }
  if (!*stored) {
    ovlog::Error("files: new item %s not found after the insert", id);
    return std::unexpected(kFailedToCreate);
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

}  // namespace

std::expected<void, AppError> App::shareLikeFolder(const File& folder, const File& created,
                                                   const User& user) {
  if (!Store.User) {
    ovlog::Error("files: no user store");
    return std::unexpected(AppError{"failed to create file", 400});
  }
  auto users = Store.User->GetSharedUsers(folder.ID);
  if (!users) {
    ovlog::Error("%s", users.error().detail);
    return std::unexpected(AppError{"failed to create file", 400});
  }
  if (auto shared = inheritFolderShares(folder, created, user, *users); !shared) {
    ovlog::Error("%s", shared.error().detail);
    return std::unexpected(kShareFailed);
  }
  return {};
}

std::expected<File, AppError> App::CreateDocument(const User& user, const FileCrateRequest& d) {
  auto folder = HasPermission(d.ID, user);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = d.DocName + "." + d.Extension;
  if (!HoldsChildren(*folder) || !ValidNewItemName(name) || IsReservedItemType(d.Type)) {
    return std::unexpected(kBadRequest);
  }

  File doc;
  doc.ID = utils::NewID();
  doc.Owner = user.ID;
  doc.Parent = folder->ID;
  doc.Storage = folder->Storage;
  doc.Path = CreateFilePath(*folder, user);
  doc.Name = name;
  doc.DisplayName = name;
  doc.Type = d.Type;
  doc.Shared = folder->Shared;

  // A node missing from the storage configuration fails at the write.
  const auto node = FileStorageObjects.find(doc.Storage);
  FileBackend* backend = node == FileStorageObjects.end() ? nullptr : node->second.get();
  if (backend != nullptr && backend->FileExists(doc.ID)) {
    ovlog::Error("File exists");
    return std::unexpected(AppError{"Error", 500});
  }
  const auto templatePath = templateFor(d.Type);
  if (!templatePath) return std::unexpected(AppError{"unknown file type", 400});
  auto blank = openTemplate(std::string(*templatePath));
  if (!blank) {
    ovlog::Error("%s", blank.error());
    return std::unexpected(kFailedToCreate);
  }
  if (backend == nullptr) {
    ovlog::Error("files: no storage node %s", doc.Storage);
    return std::unexpected(kFailedToCreate);
  }
  if (auto written = backend->WriteFile(doc.ID, *blank->reader, blank->size); !written) {
    ovlog::Error("%s", written.error().text);
    return std::unexpected(kFailedToCreate);
  }
  doc.Size = blank->size;  // what was written, should the node not tell
  if (auto size = backend->FileSize(doc.ID); size) {
    doc.Size = *size;
  } else {
    ovlog::Error("%s", size.error().text);
  }

  if (auto free = isFreeSpace(user, doc.Size); !free || !*free) {
    if (auto removed = backend->RemoveFile(doc.ID); !removed) {
      ovlog::Error("%s", removed.error().text);
    }
    return std::unexpected(kNoSpace);
  }
  if (auto added = Store.File->AddFile(doc); !added) {
    ovlog::Error("%s", added.error().detail);
    discardDocument(*backend, nullptr, doc);
    return std::unexpected(kFailedToCreate);
  }
  auto created = readBack(*Store.File, doc.ID);
  if (!created) {
    discardDocument(*backend, Store.File.get(), doc);
    return created;
  }

  if (folder->Type != kDriveType) {
    if (auto shared = shareLikeFolder(*folder, *created, user); !shared) {
      discardDocument(*backend, Store.File.get(), doc);
      return std::unexpected(shared.error());
    }
  }
  announceCreated(*this, *folder, *created, user, "created " + created->DisplayName);
  return created;
}

std::expected<File, AppError> App::CreateFolder(const User& user, std::string_view name,
                                                std::string_view id) {
  auto folder = HasPermission(id, user);
  if (!folder) return std::unexpected(folder.error());
  if (!HoldsChildren(*folder) || !ValidNewItemName(name)) return std::unexpected(kBadRequest);

  const std::string path = CreateFilePath(*folder, user);
  if (auto free = isFreeSpace(user, 0); !free || !*free) return std::unexpected(kNoSpace);
  auto newID = Store.File->AddFolder(user.ID, folder->ID, folder->Storage, path, 0, name, name,
                                     folder->Shared);
  if (!newID) {
    ovlog::Error("%s", newID.error().detail);
    return std::unexpected(kFailedToCreate);
  }
  auto created = readBack(*Store.File, *newID);
  if (!created) return created;

  if (folder->Type != kDriveType) {
    std::vector<User> users;
    if (!Store.User) {
      ovlog::Error("files: no user store");
    } else if (auto found = Store.User->GetSharedUsers(folder->ID); !found) {
      ovlog::Error("%s", found.error().detail);  // taken as nobody to share with
    } else {
      users = std::move(*found);
    }
    if (auto shared = inheritFolderShares(*folder, *created, user, users); !shared) {
      ovlog::Error("%s", shared.error().detail);
      return std::unexpected(kShareFailed);
    }
  }
  announceCreated(*this, *folder, *created, user, "created new folder: " + created->DisplayName);
  return created;
}

}  // namespace orvalis
