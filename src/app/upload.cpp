// Chunked upload: the opening request makes a record of size 0, part requests stage their bytes
// on the folder's node, and the last request joins them there (no part passes through memory
// of ours), records the size, makes the thumbnail of a picture and shares the new file as its
// folder is shared. Also the thumbnail route's read.
#include <array>
#include <charconv>
#include <functional>
#include <mutex>

#include "app/app.h"
#include "app/errors.h"
#include "app/upload_steps.h"
#include "app/work_guards.h"
#include "platform/image/thumbnail.h"
#include "shared/filestore/file_backend.h"
#include "store/file_store.h"
#include "store/user_store.h"

namespace orvalis {
namespace {

namespace http = platform::http;

const AppError kUploadError{"Error while uploading", 500};
const AppError kPartFailed{"Failed to upload file", 409};
const AppError kSizeMismatch{"file size mismatch on upload", 409};
const AppError kFinishFailed{"Failed to finish upload", 500};
const AppError kThumbnailFailed{"failed to load thumbnail", 400};

constexpr std::uint64_t kFormMemoryLimit = 32ull << 20;  // 33,554,432 bytes of file parts


bool isPicture(const File& f) { return f.Type == "image/jpeg" || f.Type == "image/png"; }

// Upload IDs and part names become one segment of a storage key each: nothing that could
// reach another upload's parts or leave the parts' folder.
bool isSingleName(std::string_view s) {
  return !s.empty() && s.find('/') == std::string_view::npos &&
         s.find("..") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// A byte count written in decimal digits ("+" allowed); none for anything else, negatives too.
std::optional<std::int64_t> parseSize(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return std::nullopt;
  }
  return v;
}

std::string partsFolder(const std::string& id) { return "/tmp/" + id; }
std::string partKey(const std::string& id, const std::string& part) {
  return "/tmp/" + id + "/" + id + part;
}
std::string thumbnailKey(const std::string& id) { return "thumbnails/" + id + ".jpg"; }

// Finishes of one upload take turns: a second one waits and then finds the upload finished.
// Striped so that the table stays small and unrelated uploads rarely wait on each other.
std::mutex& finishLock(std::string_view uploadID) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string_view>{}(uploadID) % stripes.size()];
}

// Stages one part of the upload on its node, in the parts' folder made first.
std::expected<void, AppError> stageUploadPart(FileBackend& backend, const std::string& id,
                                              const std::string& part, http::FormFile& received) {
  if (auto made = backend.CreateDirectory(partsFolder(id)); !made) {
    ovlog::Error("%s", made.error().text);  // the write below tells whether it mattered
  }
  if (auto staged = backend.WriteFormFile(partKey(id, part), received); !staged) {
    ovlog::Error("upload: part %q of %s: %s", part, id, staged.error().text);
    return std::unexpected(kPartFailed);
  }
  return {};
}

// The caller's own upload in the folder: a file record of theirs, made in that folder on its
// node. Anything else (another user's file, a folder, an item elsewhere) is not found, so a
// share of the folder never lets anyone write over a file that is not theirs.
std::expected<File, AppError> ownUpload(FileStore& files, const std::string& id,
                                        const User& user, const File& folder) {
  auto found = files.Find(id);
  if (!found) return std::unexpected(FromStore(found.error(), kFailedToGetFiles));
  if (!*found) return std::unexpected(kFileNotFound);
  File upload = std::move(**found);
  if (upload.IsFolder || upload.Type == kDriveType || !upload.IsOwner(user.ID) ||
      upload.Parent != folder.ID || upload.Storage != folder.Storage) {
    return std::unexpected(kFileNotFound);
  }
  return upload;
}

// Whether the node holds an object under the key. Asked through FileSize, as FileExists of an S3
// node logs every missing object as an error; a node that cannot answer counts as holding none,
// and the compose that follows reports its failure.
bool objectExists(FileBackend& backend, const std::string& key) {
  return backend.FileSize(key).has_value();
}

// Joins the staged parts into the object `id` and checks its size. A size other than the one
// announced removes the object: the record keeps size 0 and no object, so the client can upload
// the file again.
std::expected<std::int64_t, AppError> composeParts(FileBackend& backend, const std::string& id,
                                                   std::int64_t fullSize) {
  if (auto composed = backend.ComposeFile(id); !composed) {
    return std::unexpected(FromFailure(composed.error().text, kUploadError));
  }
  auto size = backend.FileSize(id);
  if (!size) return std::unexpected(FromFailure(size.error().text, kUploadError));
  if (*size != fullSize) {
    ovlog::Error("file size mismatch on upload");
    if (auto removed = backend.RemoveFile(id); !removed) ovlog::Error("%s", removed.error().text);
    return std::unexpected(kSizeMismatch);
  }
  return *size;
}

// Composes the caller's upload and records its size, one finish of an upload at a time: the lock
// is held until the size is recorded, so a second finish then finds the upload done.
std::expected<File, AppError> composeOnce(FileStore& files, FileBackend& backend,
                                          const User& user, const File& folder,
                                          const std::string& id, std::int64_t fullSize) {
  std::lock_guard<std::mutex> lock(finishLock(id));
  auto upload = ownUpload(files, id, user, folder);
  if (!upload) return upload;
  // A finished upload is never composed again: that would replace a file's bytes.
  if (upload->Size != 0 || objectExists(backend, id)) return std::unexpected(kFileNotFound);
  auto size = composeParts(backend, id, fullSize);
  if (!size) return std::unexpected(size.error());
  upload->Size = *size;
  if (auto updated = files.UpdateFile(*upload); !updated) {
    return std::unexpected(FromStore(updated.error(), kFinishFailed));
  }
  return upload;
}

// The users with a user share of the folder; a failed read is logged and taken as nobody.
std::vector<User> sharedUsersOf(const UserStorePtr& users, const File& folder) {
  if (!users) {
    ovlog::Error("upload: no user store");
    return {};
  }
  auto found = users->GetSharedUsers(folder.ID);
  if (!found) {
    ovlog::Error("%s", found.error().detail);
    return {};
  }
  return std::move(*found);
}

}  // namespace

std::expected<std::string, AppError> App::StartUpload(const User& user, std::string_view path,
                                                      std::string_view name,
                                                      std::string_view type) {
  auto folder = HasPermission(path, user);
  if (!folder) return std::unexpected(folder.error());
  if (!HoldsChildren(*folder) || !ValidNewItemName(name)) return std::unexpected(kBadRequest);

  const File upload = NewChildRecord(*folder, user, name, type);
  if (auto added = Store.File->AddFile(upload); !added) {
    return std::unexpected(FromStore(added.error(), "Failed to start upload", 400));
  }
  return upload.ID;
}

std::expected<std::optional<File>, AppError> App::UploadFile(const User& user,
                                                             const platform::http::Request& r,
                                                             platform::http::MultipartForm& form) {
  const std::string path = http::FormValue(r, form, "path");
  const std::string sizeText = http::FormValue(r, form, "full_size");
  const auto fullSize = parseSize(sizeText);
  if (!fullSize) {
    ovlog::Error("upload: full_size %q is not a byte count", sizeText);
    return std::unexpected(kUploadError);
  }
  if (auto free = isFreeSpace(user, *fullSize); !free || !*free) {
    return std::unexpected(kNoSpaceLeft);
  }
  auto folder = HasPermission(path, user);
  if (!folder) return std::unexpected(folder.error());
  if (!HoldsChildren(*folder)) return std::unexpected(kBadRequest);
  http::FormFile* received = form.File("file");
  if (received == nullptr) {
    return std::unexpected(FromFailure("upload: the request has no file field", kUploadError));
  }
  const std::string id = http::FormValue(r, form, "id");
  if (!isSingleName(id)) return std::unexpected(kBadRequest);
  if (r.Query("action") == "finish") return finishUpload(user, *folder, id, *fullSize);

  const std::string part = http::FormValue(r, form, "part");
  if (!isSingleName(part)) return std::unexpected(kBadRequest);
  auto upload = ownUpload(*Store.File, id, user, *folder);
  if (!upload) return std::unexpected(upload.error());
  auto backend = BackendFor(folder->Storage, kPartFailed);
  if (!backend) return std::unexpected(backend.error());
  if (auto staged = stageUploadPart(**backend, id, part, *received); !staged) {
    return std::unexpected(staged.error());
  }
  return std::optional<File>{};
}

std::expected<std::optional<File>, AppError> App::finishUpload(const User& user,
                                                               const File& folder,
                                                               const std::string& id,
                                                               std::int64_t fullSize) {
  auto node = BackendFor(folder.Storage, kUploadError);
  if (!node) return std::unexpected(node.error());
  FileBackend& backend = **node;
  auto upload = composeOnce(*Store.File, backend, user, folder, id, fullSize);
  if (!upload) return std::unexpected(upload.error());
  if (isPicture(*upload)) makeThumbnail(*upload, backend);

  auto stored = Store.File->Find(id);
  if (!stored || !*stored) {
    const std::string cause = stored ? std::string("no record") : stored.error().detail;
    return std::unexpected(
        FromFailure("upload: cannot read back " + id + ": " + cause, kFailedToCreateFile));
  }
  File file = std::move(**stored);

  if (auto shared = inheritFolderShares(folder, file, user, sharedUsersOf(Store.User, folder));
      !shared) {
    return std::unexpected(FromStore(shared.error(), kInsertFailed));
  }
  CreateActivity(user.ID, "files", "file_upload", file.Parent, file.ID,
                 FileActivityParameters(file, true));
  return std::optional<File>(std::move(file));
}

void App::makeThumbnail(const File& file, FileBackend& backend) {
  if (auto made = backend.CreateDirectory("thumbnails"); !made) {
    ovlog::Error("thumbnail of %s: %s", file.ID, made.error().text);
    return;
  }
  auto opened = backend.ReadFile(file.ID);
  if (!opened) {
    ovlog::Error("thumbnail of %s: %s", file.ID, opened.error().text);
    return;
  }
  ByteReader& in = **opened;
  platform::image::ThumbnailOptions options;
  options.MaxDecodedBytes = Limits.ThumbnailMaxDecodedBytes;
  auto& jobs = workGuards->Thumbnails(Limits);
  auto png = in.Fd() >= 0
                 ? jobs.FromFd(in.Fd(), options)
                 : jobs.FromReader([&in](char* buf, std::size_t n) { return in.Read(buf, n); },
                                   options);
  if (!png) {
    if (png.error().kind == platform::image::ThumbnailError::Kind::Failed) {
      ovlog::Error("thumbnail of %s: %s", file.ID, png.error().text);
    } else {
      ovlog::Warn("no thumbnail for %s: %s", file.ID, png.error().text);
    }
    return;
  }
  const auto length = static_cast<std::int64_t>(png->size());
  StringReader bytes(std::move(*png));
  if (auto written = backend.WriteFile(thumbnailKey(file.ID), bytes, length); !written) {
    ovlog::Error("thumbnail of %s: %s", file.ID, written.error().text);
  }
}

std::expected<std::unique_ptr<ByteReader>, AppError> App::LoadThumbnail(const User& user,
                                                                        std::string_view id) {
  auto file = HasPermission(id, user);
  if (!file) return std::unexpected(file.error());
  auto backend = BackendFor(file->Storage, kThumbnailFailed);
  if (!backend) return std::unexpected(backend.error());
  auto opened = (*backend)->ReadFile(thumbnailKey(file->ID));
  if (!opened) return std::unexpected(FromFailure(opened.error().text, kThumbnailFailed));
  return std::move(*opened);
}

platform::http::MultipartLimits UploadFormLimits() {
  platform::http::MultipartLimits limits;
  limits.MemoryLimit = kFormMemoryLimit;
  return limits;
}

}  // namespace orvalis

namespace orvalis::upload {

bool IsSingleName(std::string_view s) { return isSingleName(s); }
std::optional<std::int64_t> ParseSize(std::string_view text) { return parseSize(text); }
bool IsPicture(const File& f) { return isPicture(f); }
std::mutex& FinishLock(std::string_view uploadID) { return finishLock(uploadID); }
bool ObjectExists(FileBackend& backend, const std::string& key) {
  return objectExists(backend, key);
}
std::expected<void, AppError> StagePart(FileBackend& backend, const std::string& id,
                                        const std::string& part,
                                        platform::http::FormFile& received) {
  return stageUploadPart(backend, id, part, received);
}
std::expected<std::int64_t, AppError> ComposeParts(FileBackend& backend, const std::string& id,
                                                   std::int64_t fullSize) {
  return composeParts(backend, id, fullSize);
}

}  // namespace orvalis::upload
