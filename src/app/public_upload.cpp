// Uploads through a link with the upload right on a folder, by the chunked protocol of the
// signed-in upload: the new file belongs to the folder's owner, counts against the owner's
// quota, is shared with the folder's users and gets a link of its own in the link's tree.
// A visitor can only ever write into an upload still pending in the linked folder, never over
// a file that exists.

#include "app/app.h"
#include "app/errors.h"
#include "app/files.h"
#include "app/links.h"
#include "app/upload.h"
#include "app/upload_steps.h"
#include "shared/filestore/file_backend.h"
#include "store/file_store.h"
#include "store/share_store.h"
#include "store/user_store.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

namespace http = platform::http;

const AppError kStartFailed{"Failed to start upload", 400};
const AppError kNoUpload{"You have no permission to upload", 403};
const AppError kUploadError{"Error while uploading", 500};
const AppError kFinishFailed{"Failed to finish upload", 500};

bool takesUploads(const ExternalShare& link, const File& item) {
  return link.AllowUpload && item.IsFolder;
}

// A file record that an opening request may have made in the folder: a file of the folder's
// owner on its node.
bool uploadRecordOf(const File& upload, const File& folder) {
  return !upload.IsFolder && upload.Type != kFolderType && upload.Type != kDriveType &&
         upload.Parent == folder.ID && upload.Storage == folder.Storage &&
         upload.Owner == folder.Owner;
}

// One of those that no finish has completed: of size 0 and with no object yet.
bool pendingUploadOf(const File& upload, const File& folder, FileBackend& backend) {
  return uploadRecordOf(upload, folder) && upload.Size == 0 &&
         !upload::ObjectExists(backend, upload.ID);
}

std::expected<File, AppError> pendingUpload(FileStore& files, const std::string& id,
                                            const File& folder, FileBackend& backend) {
  auto found = files.Find(id);
  if (!found) {
    ovlog::Error("%s", found.error().detail);
    return std::unexpected(kNoUpload);
  }
  if (!*found || !pendingUploadOf(**found, folder, backend)) return std::unexpected(kNoUpload);
  return std::move(**found);
}

std::expected<User, AppError> folderOwner(UserStore* users, const File& folder,
                                          const AppError& failed) {
  if (users == nullptr) return std::unexpected(failed);
  auto owner = users->FindUserByID(folder.Owner);
  if (!owner) {
    ovlog::Error("public upload: the folder's owner: %s", owner.error().detail);
    return std::unexpected(failed);
  }
  if (!*owner) {
    ovlog::Error("public upload: the folder's owner no longer exists");
    return std::unexpected(failed);
  }
  return std::move(**owner);
}

// Finishes the upload once: a second finish, in this process or another, waits and then finds
// the upload finished. A finish that stopped part-way (the server died, the database failed) is
// taken up where it stopped.
std::expected<File, AppError> composeOnce(FileStore& files, FileBackend& backend,
                                          const File& folder, const std::string& id,
                                          std::int64_t fullSize) {
  auto held = upload::HoldFinish(files, id);
  if (!held) return std::unexpected(held.error());
  auto found = files.Find(id);
  if (!found) {
    ovlog::Error("%s", found.error().detail);
    return std::unexpected(kNoUpload);
  }
  if (!*found || !uploadRecordOf(**found, folder)) return std::unexpected(kNoUpload);
  auto finished = upload::FinishStaged(files, backend, std::move(**found), fullSize);
  if (!finished && finished.error().Status == 404) return std::unexpected(kNoUpload);
  return finished;
}

// The new file's link in the tree of the visitor's link, with the tree's password and rights;
// its token. A link that cannot be made is only logged: the upload itself has succeeded.
std::string linkNewFile(ShareStore& links, const ExternalShare& link, const File& file) {
  auto token = utils::NewToken();
  if (!token) {
    ovlog::Warn("Failed to create new share: %s", token.error());
    return {};
  }
  if (auto made = links.NewShare(link.Owner, *token, ChildLinkRequest(link, file)); !made) {
    ovlog::Warn("Failed to create new share: %s", made.error().detail);
  }
  return std::move(*token);
}

}  // namespace

std::expected<std::string, AppError> StartPublicUpload(App& app, const ExternalShare& link,
                                                       std::string_view name,
                                                       std::string_view type) {
  auto folder = GetSharedFileFromPublicToken(app, link);
  if (!folder) return std::unexpected(folder.error());
  if (!takesUploads(link, *folder)) {
    ovlog::Error("upload rejected for public upload");
    return std::unexpected(kStartFailed);
  }
  if (!utils::IsSingleName(name, utils::NameRule::ItemName) || IsReservedItemType(type)) {
    return std::unexpected(kBadRequest);
  }
  auto owner = folderOwner(app.Store.User.get(), *folder, kStartFailed);
  if (!owner) return std::unexpected(owner.error());

  File upload;
  upload.ID = utils::NewID();
  upload.Owner = folder->Owner;
  upload.Parent = folder->ID;
  upload.Storage = folder->Storage;
  upload.Path = CreateFilePath(*folder, *owner);
  upload.Name = std::string(name);
  upload.DisplayName = std::string(name);
  upload.Type = std::string(type);
  upload.Shared = folder->Shared;
  if (auto added = app.Store.File->AddFile(upload); !added) {
    ovlog::Error("%s", added.error().detail);
    return std::unexpected(kStartFailed);
  }
  return upload.ID;
}

std::expected<std::optional<PublicFile>, AppError> PublicUpload(
    App& app, const ExternalShare& link, const platform::http::Request& r,
    platform::http::MultipartForm& form) {
  auto folder = GetSharedFileFromPublicToken(app, link);
  if (!folder) return std::unexpected(folder.error());
  if (!takesUploads(link, *folder)) return std::unexpected(kNoUpload);

  const bool finish = r.Query("action") == "finish";
  const std::string id = http::FormValue(r, form, "id");
  const std::string part = finish ? std::string() : http::FormValue(r, form, "part");
  if (!utils::IsSingleName(id, utils::NameRule::UploadPart) ||
      (!finish && !utils::IsSingleName(part, utils::NameRule::UploadPart))) {
    return std::unexpected(kBadRequest);
  }
  auto node = BackendFor(app, folder->Storage, kUploadError);
  if (!node) return std::unexpected(node.error());
  FileBackend& backend = **node;
  auto record = pendingUpload(*app.Store.File, id, *folder, backend);
  if (!record) return std::unexpected(record.error());

  if (!finish) {
    http::FormFile* received = form.File("file");
    if (received == nullptr) {
      ovlog::Error("public upload: the request has no file field");
      return std::unexpected(kUploadError);
    }
    auto owner = folderOwner(app.Store.User.get(), *folder, kNoSpaceLeft);
    if (!owner) return std::unexpected(owner.error());
    const auto bytes = static_cast<std::int64_t>(received->Size());
    if (auto free = isFreeSpace(app, *owner, bytes + RoomHeldByOthers(r, owner->ID));
        !free || !*free) {
      return std::unexpected(kNoSpaceLeft);
    }
    if (auto staged = upload::StagePart(*app.Store.File, backend, id, part, *received); !staged) {
      return std::unexpected(staged.error());
    }
    if (auto counted = upload::RecordPart(*app.Store.File, backend, *record, part, bytes);
        !counted) {
      return std::unexpected(counted.error());
    }
    ReleasePartRoom(r);
    return std::optional<PublicFile>{};
  }

  const std::string sizeText = http::FormValue(r, form, "full_size");
  const auto fullSize = upload::ParseSize(sizeText);
  if (!fullSize) {
    ovlog::Error("public upload: full_size %q is not a byte count", sizeText);
    return std::unexpected(kUploadError);
  }
  auto owner = folderOwner(app.Store.User.get(), *folder, kBadRequest);
  if (!owner) return std::unexpected(owner.error());
  // The staged parts already count as the owner's: the finish adds nothing.
  if (auto free = isFreeSpace(app, *owner, 0); !free || !*free) {
    return std::unexpected(kNoSpaceLeft);
  }
  auto composed = composeOnce(*app.Store.File, backend, *folder, id, *fullSize);
  if (!composed) return std::unexpected(composed.error());
  if (upload::IsPicture(*composed)) makeThumbnail(app, *composed, backend);

  auto stored = app.Store.File->Find(id);
  if (!stored || !*stored) {
    ovlog::Error("public upload: cannot read back %s: %s", id,
                 stored ? std::string("no record") : stored.error().detail);
    return std::unexpected(kFailedToCreateFile);
  }
  const File file = std::move(**stored);
  // The file is the owner's, as if he had uploaded it: each recipient his own right.
  if (auto shared = inheritFolderShares(app, *folder, file, *owner); !shared) {
    return std::unexpected(FromStore(shared.error(), kInsertFailed));
  }
  PublicFile answer;
  answer.ID = linkNewFile(*app.Store.Share, link, file);
  answer.Name = file.Name;
  answer.Size = file.Size;
  answer.Type = file.Type;
  answer.Message = link.Message;
  answer.AllowDownload = link.AllowDownload;
  answer.AllowUpload = link.AllowUpload;
  return std::optional<PublicFile>(std::move(answer));
}

std::optional<AppError> ReservePublicPartRoom(App& app, const ExternalShare& link,
                                              http::Request& r) {
  if (r.HasQuery("action")) return std::nullopt;
  auto folder = GetSharedFileFromPublicToken(app, link);
  if (!folder || !takesUploads(link, *folder)) return std::nullopt;
  auto owner = folderOwner(app.Store.User.get(), *folder, kNoSpaceLeft);
  if (!owner) return owner.error();
  return ReservePartRoom(app, *owner, r);
}

}  // namespace orvalis
