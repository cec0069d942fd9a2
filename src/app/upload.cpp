// Chunked upload: the opening request makes a record of size 0, part requests stage their bytes
// on the folder's node, and the last request joins them there (no part passes through memory
// of ours), records the size, makes the thumbnail of a picture and shares the new file as its
// folder is shared. Also the thumbnail route's read.
#include <array>
#include <charconv>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "app/app.h"
#include "app/errors.h"
#include "app/files.h"
#include "app/upload.h"
#include "app/upload_steps.h"
#include "app/work_guards.h"
#include "platform/fs/fd.h"
#include "platform/http/multipart.h"
#include "platform/periodic_task.h"
#include "platform/image/thumbnail.h"
#include "shared/filestore/file_backend.h"
#include "store/file_store.h"
#include "store/user_store.h"
#include "utils/clock.h"
#include "utils/fault_points.h"
#include "utils/paths.h"

namespace orvalis {
namespace {

// The last request of the upload `id` into `folder`: compose, size check, thumbnail, shares,
// activity.
std::expected<std::optional<File>, AppError> finishUpload(App& app, const User& user,
                                                          const File& folder, const std::string& id,
                                                          std::int64_t fullSize);

namespace http = platform::http;

const AppError kUploadError{"Error while uploading", 500};
const AppError kPartFailed{"Failed to upload file", 409};
const AppError kSizeMismatch{"file size mismatch on upload", 409};
const AppError kFinishFailed{"Failed to finish upload", 500};
const AppError kThumbnailFailed{"failed to load thumbnail", 400};

// File parts held in memory per form: a part goes to its spool file on the disk as it arrives,
// so a 10 MiB part never sits whole in a fresh buffer first.
constexpr std::uint64_t kFormMemoryLimit = 1ull << 20;

bool isPicture(const File& f) { return f.Type == "image/jpeg" || f.Type == "image/png"; }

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
std::string thumbnailKey(std::string_view id) { return "thumbnails/" + std::string(id) + ".jpg"; }

// Finishes of one upload take turns: a second one waits and then finds the upload finished.
// Striped so that the table stays small and unrelated uploads rarely wait on each other.
std::mutex& finishLock(std::string_view uploadID) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string_view>{}(uploadID) % stripes.size()];
}

// Removes what is staged of an upload (its parts, a joined object not yet in place) from its
// node and forgets its parts.
void removeStagedParts(FileStore& files, FileBackend& backend, const std::string& id) {
  if (auto removed = backend.RemoveStaged(id);
      !removed && removed.error().kind != FileError::Kind::NotFound) {
    ovlog::Error("%s", removed.error().text);
  }
  if (auto forgotten = files.DeleteUploadParts(id); !forgotten) {
    ovlog::Error("%s", forgotten.error().detail);
  }
}

// Stages one part of the upload on its node, in the parts' folder made first. A node that has
// no room left keeps nothing of the upload: it could not be finished.
std::expected<void, AppError> stageUploadPart(FileStore& files, FileBackend& backend,
                                              const std::string& id, const std::string& part,
                                              http::FormFile& received) {
  if (auto made = backend.CreateDirectory(partsFolder(id)); !made) {
    ovlog::Error("%s", made.error().text);  // the write below tells whether it mattered
  }
  if (auto staged = backend.WriteFormFile(partKey(id, part), received); !staged) {
    ovlog::Error("upload: part %q of %s: %s", part, id, staged.error().text);
    if (staged.error().kind == FileError::Kind::NoSpace) {
      removeStagedParts(files, backend, id);
      return std::unexpected(kNoSpaceLeft);
    }
    return std::unexpected(kPartFailed);
  }
  return {};
}

// Records a staged part of `upload` with its size, so that it counts against the owner's quota
// and the sweep can find it. A part that cannot be recorded is removed again: it would hold
// room outside the quota (a part written in place goes when its form file is dropped).
std::expected<void, AppError> recordStagedPart(FileStore& files, FileBackend& backend,
                                               const File& upload, const std::string& part,
                                               std::int64_t size, bool inPlace = false) {
  if (auto counted = files.AddUploadPart({upload.ID, upload.Owner, upload.Storage, part, size, 0});
      !counted) {
    ovlog::Error("%s", counted.error().detail);
    if (inPlace) return std::unexpected(kPartFailed);
    if (auto removed = backend.RemoveFile(partKey(upload.ID, part)); !removed) {
      ovlog::Error("%s", removed.error().text);
    }
    return std::unexpected(kPartFailed);
  }
  return {};
}

// The caller's own upload in the folder: a file record of theirs, made in that folder on its
// node. Anything else (another user's file, a folder, an item elsewhere) is not found, so a
// share of the folder never lets anyone write over a file that is not theirs.
bool isOwnUploadIn(const File& upload, const User& user, const File& folder) {
  return !upload.IsFolder && upload.Type != kDriveType && upload.IsOwner(user.ID) &&
         upload.Parent == folder.ID && upload.Storage == folder.Storage;
}

std::expected<File, AppError> ownUpload(FileStore& files, const std::string& id,
                                        const User& user, const File& folder) {
  auto found = files.Find(id);
  if (!found) return std::unexpected(FromStore(found.error(), kFailedToGetFiles));
  if (!*found || !isOwnUploadIn(**found, user, folder)) return std::unexpected(kFileNotFound);
  return std::move(**found);
}

// Whether the node holds an object under the key. Asked through FileSize, as FileExists of an S3
// node logs every missing object as an error; a node that cannot answer counts as holding none,
// and the compose that follows reports its failure.
bool objectExists(FileBackend& backend, const std::string& key) {
  return backend.FileSize(key).has_value();
}

// Where a test stops the finish as if the server had died there.
bool stopsAt(std::string_view point) { return faults::Hit(point); }

// Puts the joined object, which its record already counts, under the file's ID; then the rest
// of the staging goes.
std::expected<void, AppError> publishStaged(FileStore& files, FileBackend& backend,
                                            const std::string& id) {
  if (auto published = backend.PublishStaged(id); !published) {
    return std::unexpected(FromFileError(published.error(), kUploadError));
  }
  if (stopsAt("finish.published")) return std::unexpected(kUploadError);
  removeStagedParts(files, backend, id);
  return {};
}

// Joins the staged parts and checks the size: a size other than the one announced removes
// everything of the upload but its record (size 0), so the client can upload the file again.
std::expected<void, AppError> joinStaged(FileStore& files, FileBackend& backend,
                                         const std::string& id, std::int64_t fullSize) {
  if (auto composed = backend.ComposeStaged(id); !composed) {
    if (composed.error().kind == FileError::Kind::NoSpace) {
      removeStagedParts(files, backend, id);
    }
    return std::unexpected(FromFileError(composed.error(), kUploadError));
  }
  if (stopsAt("finish.composed")) return std::unexpected(kUploadError);
  auto size = backend.StagedSize(id);
  if (!size) return std::unexpected(FromFileError(size.error(), kUploadError));
  if (*size != fullSize) {
    ovlog::Error("file size mismatch on upload");
    if (objectExists(backend, id)) {  // a node that composes in place
      if (auto removed = backend.RemoveFile(id); !removed) ovlog::Error("%s", removed.error().text);
    }
    removeStagedParts(files, backend, id);
    return std::unexpected(kSizeMismatch);
  }
  return {};
}

// Whether parts of the upload are still counted as staged; a failed read counts as none.
bool hasStagedParts(FileStore& files, const std::string& id) {
  auto parts = files.GetUploadParts(id);
  if (!parts) ovlog::Error("%s", parts.error().detail);
  return parts && !parts->empty();
}

// Finishes the upload's bytes and records its size, in an order that a retry can take up after
// a failure at any step, the server's death included: the size is recorded before the object
// shows under the file's ID, and the parts go only after that. What a retry finds:
// - a recorded size and the object in place: finished, 404 as for any finished upload, unless
//   its parts are still counted (stopped before they went): they go, and the finish completes;
// - a recorded size and the joined object still staged at that size: it is put in place;
// - no size yet and the object in place at the announced size (a node that composes in place,
//   stopped before the record): the record is completed;
// - no size and no object: the parts are joined (again, from where an interrupted join stopped).
std::expected<File, AppError> finishStaged(FileStore& files, FileBackend& backend, File upload,
                                           std::int64_t fullSize) {
  const auto inPlace = backend.FileSize(upload.ID);
  if (upload.Size != 0) {
    if (inPlace) {
      // Done, unless a finish stopped before its parts went: then only they are left to do.
      if (*inPlace != upload.Size || !hasStagedParts(files, upload.ID)) {
        return std::unexpected(kFileNotFound);
      }
      removeStagedParts(files, backend, upload.ID);
      return upload;
    }
    auto staged = backend.StagedSize(upload.ID);
    if (!staged || *staged != upload.Size) return std::unexpected(kFileNotFound);
    if (auto published = publishStaged(files, backend, upload.ID); !published) {
      return std::unexpected(published.error());
    }
    return upload;
  }
  if (inPlace) {
    // Never composed again: that would replace a file's bytes.
    if (*inPlace == 0 || *inPlace != fullSize) return std::unexpected(kFileNotFound);
  } else if (auto joined = joinStaged(files, backend, upload.ID, fullSize); !joined) {
    return std::unexpected(joined.error());
  }
  upload.Size = fullSize;
  if (auto updated = files.UpdateFile(upload); !updated) {
    return std::unexpected(FromStore(updated.error(), kFinishFailed));
  }
  if (stopsAt("finish.recorded")) return std::unexpected(kFinishFailed);
  if (inPlace) {
    removeStagedParts(files, backend, upload.ID);
  } else if (auto published = publishStaged(files, backend, upload.ID); !published) {
    return std::unexpected(published.error());
  }
  return upload;
}

// Whether the upload was finished: a size recorded or its object composed. Its parts are
// refused then, as they would stay on the node with nothing to join them.
bool isFinished(FileBackend& backend, const File& upload) {
  return upload.Size != 0 || objectExists(backend, upload.ID);
}

// Finishes the caller's upload, one finish of an upload at a time: the lock is held until the
// size is recorded and the object in place, so a second finish then finds the upload done.
std::expected<File, AppError> composeOnce(FileStore& files, FileBackend& backend,
                                          const User& user, const File& folder,
                                          const std::string& id, std::int64_t fullSize) {
  std::lock_guard<std::mutex> lock(finishLock(id));
  auto upload = ownUpload(files, id, user, folder);
  if (!upload) return upload;
  return finishStaged(files, backend, std::move(*upload), fullSize);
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

std::expected<std::string, AppError> StartUpload(App& app, const User& user, std::string_view path,
                                                 std::string_view name, std::string_view type) {
  auto folder = HasPermission(app, path, user);
  if (!folder) return std::unexpected(folder.error());
  if (!HoldsChildren(*folder) || !utils::IsSingleName(name, utils::NameRule::ItemName) ||
      IsReservedItemType(type)) {
    return std::unexpected(kBadRequest);
  }

  const File upload = NewChildRecord(*folder, user, name, type);
  if (auto added = app.Store.File->AddFile(upload); !added) {
    return std::unexpected(FromStore(added.error(), "Failed to start upload", 400));
  }
  return upload.ID;
}

std::expected<std::optional<File>, AppError> UploadFile(App& app, const User& user,
                                                        const platform::http::Request& r,
                                                        platform::http::MultipartForm& form) {
  const std::string path = http::FormValue(r, form, "path");
  const std::string sizeText = http::FormValue(r, form, "full_size");
  const auto fullSize = parseSize(sizeText);
  if (!fullSize) {
    ovlog::Error("upload: full_size %q is not a byte count", sizeText);
    return std::unexpected(kUploadError);
  }
  const bool finishing = r.Query("action") == "finish";
  http::FormFile* received = form.File("file");
  // Measured by the bytes that arrive, not by what the client announces: the staged parts
  // already count as used, so the last request adds nothing.
  const auto adding = finishing || received == nullptr
                          ? std::int64_t{0}
                          : static_cast<std::int64_t>(received->Size());
  if (auto free = isFreeSpace(app, user, adding); !free || !*free) {
    return std::unexpected(kNoSpaceLeft);
  }
  auto folder = HasPermission(app, path, user);
  if (!folder) return std::unexpected(folder.error());
  if (!HoldsChildren(*folder)) return std::unexpected(kBadRequest);
  if (received == nullptr) {
    return std::unexpected(FromFailure("upload: the request has no file field", kUploadError));
  }
  const std::string id = http::FormValue(r, form, "id");
  if (!utils::IsSingleName(id, utils::NameRule::UploadPart)) return std::unexpected(kBadRequest);
  if (finishing) return finishUpload(app, user, *folder, id, *fullSize);

  const std::string part = http::FormValue(r, form, "part");
  if (!utils::IsSingleName(part, utils::NameRule::UploadPart)) return std::unexpected(kBadRequest);
  auto upload = ownUpload(*app.Store.File, id, user, *folder);
  if (!upload) return std::unexpected(upload.error());
  auto node = BackendFor(app, folder->Storage, kPartFailed);
  if (!node) return std::unexpected(node.error());
  FileBackend& backend = **node;
  if (isFinished(backend, *upload)) return std::unexpected(kFileNotFound);
  if (auto staged = stageUploadPart(*app.Store.File, backend, id, part, *received); !staged) {
    return std::unexpected(staged.error());
  }
  if (auto counted = recordStagedPart(*app.Store.File, backend, *upload, part,
                                      static_cast<std::int64_t>(received->Size()),
                                      received->WrittenToTarget());
      !counted) {
    return std::unexpected(counted.error());
  }
  if (auto kept = received->Accept(); !kept) {
    return std::unexpected(FromFailure("upload: part " + part + " of " + id + ": " + kept.error(),
                                       kPartFailed));
  }
  return std::optional<File>{};
}

namespace {

// What a part written in place needs to know of its upload, found once per request.
struct PartPlace {
  File folder;
  File upload;
  FileBackend* backend = nullptr;
};

// The caller's unfinished upload in the folder, checked as the part handler checks it.
std::optional<PartPlace> partPlace(App& app, const User& user, const std::string& uploadID,
                                   const std::optional<std::string>& folderID) {
  if (!utils::IsSingleName(uploadID, utils::NameRule::UploadPart)) return std::nullopt;
  // The record is read once: without a folder named, its own folder is the only one that can
  // pass the check, so that is the one asked for.
  auto found = app.Store.File->Find(uploadID);
  if (!found || !*found) return std::nullopt;
  File upload = std::move(**found);
  auto folder = HasPermission(app, folderID.value_or(upload.Parent), user);
  if (!folder || !HoldsChildren(*folder) || !isOwnUploadIn(upload, user, *folder)) {
    return std::nullopt;
  }
  auto node = BackendFor(app, folder->Storage, kPartFailed);
  if (!node) return std::nullopt;
  return PartPlace{std::move(*folder), std::move(upload), *node};
}

}  // namespace

platform::http::FileTargetChooser UploadPartTargets(App& app, const User& user,
                                                    const platform::http::Request& r) {
  if (r.HasQuery("action")) return {};  // the opening and the last request carry no part
  auto query = [&r](std::string_view name) -> std::optional<std::string> {
    if (!r.HasQuery(name)) return std::nullopt;
    return r.Query(name);
  };
  const auto id = query("id");
  const auto path = query("path");
  // With the upload named in the query its records are read now, before the body arrives,
  // rather than while the part's bytes wait to be written.
  std::optional<PartPlace> known;
  if (id) known = partPlace(app, user, *id, path);
  return [&app, user, id, path, part = query("part"), known = std::move(known)](
             const http::MultipartForm& fields,
             const http::FormFile& file) -> std::unique_ptr<http::FormFileTarget> {
    auto value = [&fields](const std::optional<std::string>& fromQuery, std::string_view name) {
      return fromQuery ? *fromQuery : std::string(fields.Value(name));
    };
    const std::string uploadID = value(id, "id");
    const std::string folderID = value(path, "path");
    const std::string partName = value(part, "part");
    if (file.Name() != "file" || fields.File("file") != &file ||
        !utils::IsSingleName(partName, utils::NameRule::UploadPart)) {
      return nullptr;
    }
    std::optional<PartPlace> place;
    if (known && known->folder.ID == folderID) {
      place = known;
    } else if (!id) {
      place = partPlace(app, user, uploadID, folderID);
    }
    if (!place) return nullptr;
    FileBackend& backend = *place->backend;
    if (isFinished(backend, place->upload)) return nullptr;
    if (auto made = backend.CreateDirectory(partsFolder(uploadID)); !made) return nullptr;
    return backend.BeginPartInPlace(uploadID, partName);
  };
}

std::size_t SweepUnfinishedUploads(App& app) {
  if (!app.Store.File) return 0;
  const std::int64_t before = utils::Now() - app.UnfinishedUploadSeconds;
  // A node we do not hold is logged and skipped: it cannot tell a finished empty file from an
  // abandoned upload.
  auto backendOf = [&app](const std::string& storage) -> FileBackend* {
    auto node = BackendFor(app, storage, kServerError);
    return node ? *node : nullptr;
  };
  std::size_t removed = 0;
  auto stale = app.Store.File->GetStaleUploads(before);
  if (!stale) ovlog::Error("%s", stale.error().detail);
  for (const File& upload : stale ? *stale : std::vector<File>{}) {
    FileBackend* backend = backendOf(upload.Storage);
    if (backend == nullptr || objectExists(*backend, upload.ID)) continue;
    removeStagedParts(*app.Store.File, *backend, upload.ID);
    if (auto deleted = app.Store.File->Delete(upload.ID, upload.Storage); !deleted) {
      ovlog::Error("%s", deleted.error().detail);
      continue;
    }
    ++removed;
  }
  // Parts that came in while their upload was finished, or whose record went another way.
  auto orphans = app.Store.File->GetOrphanUploadParts(before);
  if (!orphans) ovlog::Error("%s", orphans.error().detail);
  std::unordered_set<std::string> seen;
  for (const UploadPart& p : orphans ? *orphans : std::vector<UploadPart>{}) {
    if (!seen.insert(p.UploadID).second) continue;
    if (FileBackend* backend = backendOf(p.Storage)) {
      removeStagedParts(*app.Store.File, *backend, p.UploadID);
    }
  }
  if (removed > 0) ovlog::Info("removed %d unfinished uploads", removed);
  return removed;
}

void StartUploadSweep(App& app, std::chrono::milliseconds every) {
  app.uploadSweep =
      std::make_shared<platform::PeriodicTask>(every, [&app] { SweepUnfinishedUploads(app); });
}

namespace {

std::expected<std::optional<File>, AppError> finishUpload(App& app, const User& user,
                                                          const File& folder, const std::string& id,
                                                          std::int64_t fullSize) {
  auto node = BackendFor(app, folder.Storage, kUploadError);
  if (!node) return std::unexpected(node.error());
  FileBackend& backend = **node;
  auto upload = composeOnce(*app.Store.File, backend, user, folder, id, fullSize);
  if (!upload) return std::unexpected(upload.error());
  if (isPicture(*upload)) makeThumbnail(app, *upload, backend);

  auto stored = app.Store.File->Find(id);
  if (!stored || !*stored) {
    const std::string cause = stored ? std::string("no record") : stored.error().detail;
    return std::unexpected(
        FromFailure("upload: cannot read back " + id + ": " + cause, kFailedToCreateFile));
  }
  File file = std::move(**stored);

  if (auto shared =
          inheritFolderShares(app, folder, file, user, sharedUsersOf(app.Store.User, folder));
      !shared) {
    return std::unexpected(FromStore(shared.error(), kInsertFailed));
  }
  CreateActivity(app, user.ID, "files", "file_upload", file.Parent, file.ID,
                 FileActivityParameters(file, true));
  return std::optional<File>(std::move(file));
}

}  // namespace

void makeThumbnail(App& app, const File& file, FileBackend& backend) {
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
  options.MaxDecodedBytes = app.Limits.ThumbnailMaxDecodedBytes;
  auto& jobs = app.workGuards->Thumbnails(app.Limits);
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

std::expected<std::unique_ptr<ByteReader>, AppError> LoadThumbnail(App& app, const User& user,
                                                                   std::string_view id) {
  auto file = HasPermission(app, id, user);
  if (!file) return std::unexpected(file.error());
  auto backend = BackendFor(app, file->Storage, kThumbnailFailed);
  if (!backend) return std::unexpected(backend.error());
  auto opened = (*backend)->ReadFile(thumbnailKey(file->ID));
  if (!opened) return std::unexpected(FromFailure(opened.error().text, kThumbnailFailed));
  return std::move(*opened);
}

AppError UploadFormRefusal(std::string_view parseError) {
  return FromFailure(parseError, platform::fs::MentionsNoSpace(parseError)
                                     ? kNoSpaceLeft
                                     : AppError{"File too big", 413});
}

platform::http::MultipartLimits UploadFormLimits() {
  platform::http::MultipartLimits limits;
  limits.MemoryLimit = kFormMemoryLimit;
  return limits;
}

}  // namespace orvalis

namespace orvalis::upload {

std::optional<std::int64_t> ParseSize(std::string_view text) { return parseSize(text); }
bool IsPicture(const File& f) { return isPicture(f); }
std::string ThumbnailKey(std::string_view fileID) { return thumbnailKey(fileID); }
std::mutex& FinishLock(std::string_view uploadID) { return finishLock(uploadID); }
bool ObjectExists(FileBackend& backend, const std::string& key) {
  return objectExists(backend, key);
}
std::expected<void, AppError> StagePart(FileStore& files, FileBackend& backend,
                                        const std::string& id, const std::string& part,
                                        platform::http::FormFile& received) {
  return stageUploadPart(files, backend, id, part, received);
}
std::expected<void, AppError> RecordPart(FileStore& files, FileBackend& backend,
                                         const File& upload, const std::string& part,
                                         std::int64_t size) {
  return recordStagedPart(files, backend, upload, part, size);
}
std::expected<File, AppError> FinishStaged(FileStore& files, FileBackend& backend, File upload,
                                           std::int64_t fullSize) {
  return finishStaged(files, backend, std::move(upload), fullSize);
}

}  // namespace orvalis::upload
