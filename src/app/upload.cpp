// Chunked upload: the opening request makes a record of size 0, part requests stage their bytes
// on the folder's node, and the last request joins them there (no part passes through memory
// of ours), records the size, makes the thumbnail of a picture and shares the new file as its
// folder is shared. Also the thumbnail route's read.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "app/app.h"
#include "app/errors.h"
#include "app/files.h"
#include "app/move.h"
#include "app/pools.h"
#include "app/upload.h"
#include "app/upload_steps.h"
#include "platform/fs/fd.h"
#include "platform/http/multipart.h"
#include "platform/image/thumbnail.h"
#include "platform/periodic_task.h"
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
const AppError kNoUploadRight{"You have no permission for this file", 403};
const AppError kPartFailed{"Failed to upload file", 409};
const AppError kThumbnailFailed{"failed to load thumbnail", 400};

// File parts held in memory per form: a part goes to its spool file on the disk as it arrives,
// so a 10 MiB part never sits whole in a fresh buffer first.
constexpr std::uint64_t kFormMemoryLimit = 1ull << 20;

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

// Whether the upload was finished: a size recorded or its object composed. Its parts are
// refused then, as they would stay on the node with nothing to join them.
bool isFinished(FileBackend& backend, const File& upload) {
  return upload.Size != 0 || upload::ObjectExists(backend, upload.ID);
}

// Finishes the caller's upload, one finish of an upload at a time in any process: the lock is
// held until the size is recorded and the object in place, so a second finish then finds the
// upload done.
std::expected<File, AppError> composeOnce(FileStore& files, FileBackend& backend,
                                          const User& user, const File& folder,
                                          const std::string& id, std::int64_t fullSize) {
  auto held = upload::HoldFinish(files, id);
  if (!held) return std::unexpected(held.error());
  auto upload = ownUpload(files, id, user, folder);
  if (!upload) return upload;
  return upload::FinishStaged(files, backend, std::move(*upload), fullSize);
}

constexpr std::string_view kRoomAttr = "upload.room";
// The upload, its folder and node as the admission of a part request found them.
constexpr std::string_view kPlaceAttr = "upload.place";
// What a part request's form may hold beside the part's bytes: its fields, boundaries and part
// headers.
constexpr std::int64_t kFormFraming = 64 * 1024;
using RoomPtr = std::shared_ptr<upload::RoomReservation>;

// The body's length as its head declares it; none for a chunked body.
std::optional<std::int64_t> declaredLength(const http::Request& r) {
  if (!r.Header("Transfer-Encoding").empty()) return std::nullopt;
  return upload::ParseSize(r.Header("Content-Length"));
}

upload::RoomReservation* heldRoom(const http::Request& r) {
  const RoomPtr* room = r.Attrs().Get<RoomPtr>(kRoomAttr);
  return room ? room->get() : nullptr;
}

// A part written in place stops at the room held for its request.
class RoomCappedTarget final : public http::FormFileTarget {
 public:
  RoomCappedTarget(std::unique_ptr<http::FormFileTarget> inner, std::uint64_t room)
      : inner_(std::move(inner)), room_(room) {}
  int Fd() const override { return inner_->Fd(); }
  std::expected<void, std::string> Accept() override { return inner_->Accept(); }
  std::uint64_t Room() const override { return std::min(room_, inner_->Room()); }

 private:
  std::unique_ptr<http::FormFileTarget> inner_;
  std::uint64_t room_;
};

}  // namespace

std::expected<std::string, AppError> StartUpload(App& app, const User& user, std::string_view path,
                                                 std::string_view name, std::string_view type) {
  auto folder = HasPermission(app, path, user);
  if (!folder) return std::unexpected(folder.error());
  if (!MayWrite(*folder, user)) return std::unexpected(kNoUploadRight);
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

namespace {

// What a part written in place needs to know of its upload, found once per request.
struct PartPlace {
  File folder;
  File upload;
  FileBackend* backend = nullptr;
};

// Stages and records a received part of the upload at `place`.
std::expected<std::optional<File>, AppError> stageReceived(App& app, const http::Request& r,
                                                           const PartPlace& place,
                                                           const std::string& part,
                                                           http::FormFile& received) {
  const std::string& id = place.upload.ID;
  FileBackend& backend = *place.backend;
  if (isFinished(backend, place.upload)) return std::unexpected(kFileNotFound);
  if (auto staged = upload::StagePart(*app.Store.File, backend, id, part, received); !staged) {
    return std::unexpected(staged.error());
  }
  if (auto counted = upload::RecordPart(*app.Store.File, backend, place.upload, part,
                                        static_cast<std::int64_t>(received.Size()),
                                        received.WrittenToTarget());
      !counted) {
    return std::unexpected(counted.error());
  }
  ReleasePartRoom(r);
  if (auto kept = received.Accept(); !kept) {
    return std::unexpected(FromFailure("upload: part " + part + " of " + id + ": " + kept.error(),
                                       kPartFailed));
  }
  return std::optional<File>{};
}

// The place the admission found for this part, when it is the one the form names.
const PartPlace* admittedPlace(const http::Request& r, std::string_view folderID,
                               std::string_view uploadID) {
  const PartPlace* place = r.Attrs().Get<PartPlace>(kPlaceAttr);
  if (place == nullptr || place->folder.ID != folderID || place->upload.ID != uploadID) {
    return nullptr;
  }
  return place;
}

}  // namespace

std::expected<std::optional<File>, AppError> UploadFile(App& app, const User& user,
                                                        const platform::http::Request& r,
                                                        platform::http::MultipartForm& form) {
  const std::string path = http::FormValue(r, form, "path");
  const std::string sizeText = http::FormValue(r, form, "full_size");
  const auto fullSize = upload::ParseSize(sizeText);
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
  if (auto free = isFreeSpace(app, user, adding + RoomHeldByOthers(r, user.ID)); !free || !*free) {
    return std::unexpected(kNoSpaceLeft);
  }
  if (!finishing && received != nullptr) {
    // The admission read the upload, its folder and node before the body came, with the same
    // checks as below: they are not read again.
    const std::string id = http::FormValue(r, form, "id");
    const std::string part = http::FormValue(r, form, "part");
    if (const PartPlace* admitted = admittedPlace(r, path, id);
        admitted != nullptr && utils::IsSingleName(part, utils::NameRule::UploadPart)) {
      return stageReceived(app, r, *admitted, part, *received);
    }
  }
  auto folder = HasPermission(app, path, user);
  if (!folder) return std::unexpected(folder.error());
  if (!MayWrite(*folder, user)) return std::unexpected(kNoUploadRight);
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
  return stageReceived(app, r, PartPlace{std::move(*folder), std::move(*upload), *node}, part,
                       *received);
}


namespace {

// The caller's unfinished upload in the folder, checked as the part handler checks it. Reads
// the stores: only on a request worker.
std::optional<PartPlace> partPlace(App& app, const User& user, const std::string& uploadID,
                                   const std::optional<std::string>& folderID) {
  if (!utils::IsSingleName(uploadID, utils::NameRule::UploadPart)) return std::nullopt;
  // The record is read once: without a folder named, its own folder is the only one that can
  // pass the check, so that is the one asked for.
  auto found = app.Store.File->Find(uploadID);
  if (!found || !*found) return std::nullopt;
  File upload = std::move(**found);
  auto folder = HasPermission(app, folderID.value_or(upload.Parent), user);
  if (!folder || !HoldsChildren(*folder) || !MayWrite(*folder, user) ||
      !isOwnUploadIn(upload, user, *folder)) {
    return std::nullopt;
  }
  auto node = BackendFor(app, folder->Storage, kPartFailed);
  if (!node || isFinished(**node, upload)) return std::nullopt;
  return PartPlace{std::move(*folder), std::move(upload), *node};
}

// Where a part request names its upload, folder and part: the query, else the form's fields.
struct PartNames {
  std::optional<std::string> id, path, part;  // from the query

  struct Named {
    std::string uploadID, folderID, part;
  };
  // The names for the form's file part, none when it is not the part ("file", the first of
  // them) or the part's name is none.
  std::optional<Named> Of(const http::MultipartForm& fields, const http::FormFile& file) const {
    auto value = [&fields](const std::optional<std::string>& fromQuery, std::string_view name) {
      return fromQuery ? *fromQuery : std::string(fields.Value(name));
    };
    Named named{value(id, "id"), value(path, "path"), value(part, "part")};
    if (file.Name() != "file" || fields.File("file") != &file ||
        !utils::IsSingleName(named.part, utils::NameRule::UploadPart)) {
      return std::nullopt;
    }
    return named;
  }
};

// The place of a part whose upload the form names only in its fields, looked up on a request
// worker while the form waits, for the chooser on the feeder.
struct LookedUpPlace {
  std::string uploadID;
  std::string folderID;
  std::optional<PartPlace> place;
};

// Opens the object of the place's upload for the part's bytes, when its node can take them so.
std::unique_ptr<http::FormFileTarget> inPlaceTarget(const PartPlace& place,
                                                    const std::string& part,
                                                    const RoomPtr& room) {
  auto target = place.backend->BeginPartInPlace(place.upload.ID, part);
  if (!target || !room) return target;
  return std::make_unique<RoomCappedTarget>(std::move(target),
                                            static_cast<std::uint64_t>(room->Bytes()));
}

}  // namespace

void SetUploadPartTargets(App& app, const User& user, platform::http::Request& r) {
  if (r.HasQuery("action")) return;  // the opening and the last request carry no part
  auto query = [&r](std::string_view name) -> std::optional<std::string> {
    if (!r.HasQuery(name)) return std::nullopt;
    return r.Query(name);
  };
  const PartNames names{query("id"), query("path"), query("part")};
  const RoomPtr* held = r.Attrs().Get<RoomPtr>(kRoomAttr);
  const RoomPtr room = held ? *held : RoomPtr();
  if (names.id) {
    // With the upload named in the query its records are read now, before the body arrives,
    // rather than while the part's bytes wait to be written; the handler then reads none of
    // them again.
    std::optional<PartPlace> known = partPlace(app, user, *names.id, names.path);
    if (!known) return;
    r.Attrs().Set(kPlaceAttr, *known);
    r.SetFileTargets([names, known = std::move(*known), room](
                         const http::MultipartForm& fields,
                         const http::FormFile& file) -> std::unique_ptr<http::FormFileTarget> {
      const auto named = names.Of(fields, file);
      if (!named || known.folder.ID != named->folderID) return nullptr;
      return inPlaceTarget(known, named->part, room);
    });
    return;
  }
  // Named in the form only: its records are read once the fields are in, on a request worker
  // (the lookup), and the chooser on the feeder uses what it found.
  auto looked = std::make_shared<LookedUpPlace>();
  auto lookup = [&app, user, names, looked](const http::MultipartForm& fields,
                                            const http::FormFile& file) -> std::function<void()> {
    auto named = names.Of(fields, file);
    if (!named) return {};
    return [&app, user, looked, named = std::move(*named)] {
      looked->uploadID = named.uploadID;
      looked->folderID = named.folderID;
      looked->place = partPlace(app, user, named.uploadID, named.folderID);
    };
  };
  auto choose = [names, looked, room](
                    const http::MultipartForm& fields,
                    const http::FormFile& file) -> std::unique_ptr<http::FormFileTarget> {
    const auto named = names.Of(fields, file);
    if (!named || !looked->place || looked->uploadID != named->uploadID ||
        looked->folderID != named->folderID) {
      return nullptr;
    }
    return inPlaceTarget(*looked->place, named->part, room);
  };
  r.SetFileTargets(std::move(choose), std::move(lookup));
}

std::optional<AppError> ReservePartRoom(App& app, const User& owner, http::Request& r) {
  if (r.HasQuery("action")) return std::nullopt;
  auto left = roomLeft(app, owner);
  if (!left) return kNoSpaceLeft;  // as the handler's own test answers then
  if (!*left) return std::nullopt;
  const std::int64_t room = **left - upload::ReservedRoom(owner.ID);
  const auto declared = declaredLength(r);
  // The declared length is the whole form: its fields and framing come on top of the part.
  if (room <= 0 || (declared && *declared > room + kFormFraming)) return kNoSpaceLeft;
  const std::int64_t held = std::min(declared.value_or(room), room);
  r.Attrs().Set(kRoomAttr, std::make_shared<upload::RoomReservation>(owner.ID, held));
  return std::nullopt;
}

std::int64_t RoomHeldByOthers(const http::Request& r, const std::string& ownerID) {
  const upload::RoomReservation* own = heldRoom(r);
  const std::int64_t all = upload::ReservedRoom(ownerID);
  return std::max<std::int64_t>(0, all - (own ? own->Bytes() : 0));
}

void ReleasePartRoom(const http::Request& r) {
  if (upload::RoomReservation* own = heldRoom(r)) own->Release();
}

namespace {

// The name of the database lock that lets one sweeper at a time run, across processes.
constexpr std::string_view kSweepLock = "orvalis.sweep";

// Objects whose removal was recorded (by a move or a delete that died before it removed them).
void removePending(App& app, std::int64_t before) {
  auto pending = app.Store.File->GetPendingRemovals(before);
  if (!pending) {
    ovlog::Error("%s", pending.error().detail);
    return;
  }
  RemovePendingObjects(app, *pending);
}

// The upload's finish lock when no finish holds it; none while one composes the upload (in any
// process), which is then left alone.
std::unique_ptr<StoreLock> freeUpload(App& app, const std::string& uploadID) {
  auto held = upload::FinishLock(*app.Store.File, uploadID, std::chrono::seconds(0));
  if (!held) {
    ovlog::Error("%s", held.error().detail);
    return nullptr;
  }
  return std::move(*held);
}

std::size_t sweepUploads(App& app, std::int64_t before) {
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
    if (backend == nullptr) continue;
    const auto held = freeUpload(app, upload.ID);
    if (!held || upload::ObjectExists(*backend, upload.ID)) continue;
    upload::RemoveStaged(*app.Store.File, *backend, upload.ID);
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
    const auto held = freeUpload(app, p.UploadID);
    if (!held) continue;
    if (FileBackend* backend = backendOf(p.Storage)) {
      upload::RemoveStaged(*app.Store.File, *backend, p.UploadID);
    }
  }
  return removed;
}

}  // namespace

void RemoveAbandonedStaging(App& app) {
  const std::chrono::seconds age(app.UnfinishedUploadSeconds);
  // A multipart upload into a file's object is a compose (or a copy): one that no finish is
  // composing now, in any process, belongs to a process that died in it.
  const auto idle = [&app](std::string_view key) {
    if (!app.Store.File || !utils::IsSingleName(key, utils::NameRule::Segment)) return false;
    return freeUpload(app, std::string(key)) != nullptr;
  };
  for (const auto& [id, backend] : app.FileStorageObjects) {
    std::size_t n = backend->AbortIdleWrites(std::chrono::seconds(app.IdleMultipartSeconds), idle);
    n += backend->RemoveAbandoned(age);
    if (n > 0) {
      ovlog::Info("removed %d abandoned staging leftovers of storage node %s", n, id);
    }
  }
}

std::size_t SweepUnfinishedUploads(App& app) {
  if (!app.Store.File) return 0;
  // Two sweepers would both find the same upload stale and race on its removal.
  auto lock = app.Store.File->TryLock(kSweepLock);
  if (!lock) {
    ovlog::Error("%s", lock.error().detail);
    return 0;
  }
  if (!*lock) {
    ovlog::Info("another process is sweeping unfinished uploads");
    return 0;
  }
  const std::int64_t before = utils::Now() - app.UnfinishedUploadSeconds;
  const std::size_t removed = sweepUploads(app, before);
  removePending(app, before);
  RemoveAbandonedStaging(app);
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
  if (upload::IsPicture(*upload)) makeThumbnail(app, *upload, backend);

  auto stored = app.Store.File->Find(id);
  if (!stored || !*stored) {
    const std::string cause = stored ? std::string("no record") : stored.error().detail;
    return std::unexpected(
        FromFailure("upload: cannot read back " + id + ": " + cause, kFailedToCreateFile));
  }
  File file = std::move(**stored);

  if (auto shared =
          inheritFolderShares(app, folder, file, user);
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
  if (auto written = backend.WriteFile(upload::ThumbnailKey(file.ID), bytes, length); !written) {
    ovlog::Error("thumbnail of %s: %s", file.ID, written.error().text);
  }
}

std::expected<std::unique_ptr<ByteReader>, AppError> LoadThumbnail(App& app, const User& user,
                                                                   std::string_view id) {
  auto file = HasPermission(app, id, user);
  if (!file) return std::unexpected(file.error());
  auto backend = BackendFor(app, file->Storage, kThumbnailFailed);
  if (!backend) return std::unexpected(backend.error());
  auto opened = (*backend)->ReadFile(upload::ThumbnailKey(file->ID));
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
