// The steps of the chunked upload that the signed-in and the public upload share: staging a
// part on the node, recording it, and joining the parts into the file in an order that a retry
// can take up.
#include "app/upload_steps.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include "app/errors.h"
#include "platform/http/multipart.h"
#include "shared/filestore/byte_stream.h"
#include "shared/filestore/file_backend.h"
#include "shared/ovlog/ovlog.h"
#include "store/file_store.h"
#include "utils/fault_points.h"

namespace orvalis::upload {
namespace {

namespace http = platform::http;

const AppError kUploadError{"Error while uploading", 500};
const AppError kPartFailed{"Failed to upload file", 409};
const AppError kSizeMismatch{"file size mismatch on upload", 409};
const AppError kFinishFailed{"Failed to finish upload", 500};

std::string partKey(const std::string& id, const std::string& part) {
  return "/tmp/" + id + "/" + id + part;
}

// Where a test stops the finish as if the server had died there.
bool stopsAt(std::string_view point) { return faults::Hit(point); }

struct Reservations {
  std::mutex mutex;
  std::unordered_map<std::string, std::int64_t> bytes;
};

Reservations& reservations() {
  static Reservations r;
  return r;
}

}  // namespace

RoomReservation::RoomReservation(std::string userID, std::int64_t bytes)
    : userID_(std::move(userID)), bytes_(bytes) {
  auto& r = reservations();
  std::lock_guard lock(r.mutex);
  r.bytes[userID_] += bytes_;
}

RoomReservation::~RoomReservation() { Release(); }

void RoomReservation::Release() {
  auto& r = reservations();
  std::lock_guard lock(r.mutex);
  if (!held_) return;
  held_ = false;
  auto it = r.bytes.find(userID_);
  if (it == r.bytes.end()) return;
  it->second -= bytes_;
  if (it->second <= 0) r.bytes.erase(it);
}

std::int64_t ReservedRoom(const std::string& userID) {
  auto& r = reservations();
  std::lock_guard lock(r.mutex);
  const auto it = r.bytes.find(userID);
  return it == r.bytes.end() ? 0 : it->second;
}

bool IsPicture(const File& f) { return f.Type == "image/jpeg" || f.Type == "image/png"; }

// A byte count written in decimal digits ("+" allowed); none for anything else, negatives too.
std::optional<std::int64_t> ParseSize(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return std::nullopt;
  }
  return v;
}

std::string PartsFolder(const std::string& id) { return "/tmp/" + id; }
std::string ThumbnailKey(std::string_view id) { return "thumbnails/" + std::string(id) + ".jpg"; }

namespace {

// How long a finish waits for another finish of the same upload (a large compose on a node).
constexpr std::chrono::seconds kFinishWait{120};

// A lock name holds at most kLockNameMax characters. An upload ID that would not fit, or is not
// plain, is named by a hash of it instead: two uploads that share a name only take turns.
std::string finishLockName(std::string_view uploadID) {
  constexpr std::string_view prefix = "orvalis.finish.";
  const bool plain = std::all_of(uploadID.begin(), uploadID.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_';
  });
  if (plain && prefix.size() + uploadID.size() <= kLockNameMax) {
    return std::string(prefix) + std::string(uploadID);
  }
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a: the same in every process and build
  for (const unsigned char c : uploadID) h = (h ^ c) * 1099511628211ull;
  std::array<char, 16> hex{};
  const auto written = std::to_chars(hex.data(), hex.data() + hex.size(), h, 16);
  return std::string(prefix) + "#" + std::string(hex.data(), written.ptr);
}

}  // namespace

std::expected<std::unique_ptr<StoreLock>, StoreError> FinishLock(FileStore& files,
                                                                 std::string_view uploadID,
                                                                 std::chrono::seconds wait) {
  return files.Lock(finishLockName(uploadID), wait);
}

std::expected<std::unique_ptr<StoreLock>, AppError> HoldFinish(FileStore& files,
                                                               std::string_view uploadID) {
  auto held = FinishLock(files, uploadID, kFinishWait);
  if (!held) return std::unexpected(FromStore(held.error(), kUploadError));
  if (!*held) {
    return std::unexpected(
        FromFailure("upload: another finish of " + std::string(uploadID) + " still runs",
                    kUploadError));
  }
  return std::move(*held);
}

// Removes what is staged of an upload (its parts, a joined object not yet in place) from its
// node and forgets its parts.
void RemoveStaged(FileStore& files, FileBackend& backend, const std::string& id) {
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
std::expected<void, AppError> StagePart(FileStore& files, FileBackend& backend,
                                        const std::string& id, const std::string& part,
                                        http::FormFile& received) {
  if (auto made = backend.CreateDirectory(PartsFolder(id)); !made) {
    ovlog::Error("%s", made.error().text);  // the write below tells whether it mattered
  }
  if (auto staged = backend.WriteFormFile(partKey(id, part), received); !staged) {
    ovlog::Error("upload: part %q of %s: %s", part, id, staged.error().text);
    if (staged.error().kind == FileError::Kind::NoSpace) {
      RemoveStaged(files, backend, id);
      return std::unexpected(kNoSpaceLeft);
    }
    return std::unexpected(kPartFailed);
  }
  return {};
}

// Records a staged part of `upload` with its size, so that it counts against the owner's quota
// and the sweep can find it. A part that cannot be recorded is removed again: it would hold
// room outside the quota (a part written in place goes when its form file is dropped).
std::expected<void, AppError> RecordPart(FileStore& files, FileBackend& backend, const File& upload,
                                         const std::string& part, std::int64_t size,
                                         bool inPlace) {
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

// Whether the node holds an object under the key. Asked through FileSize, as FileExists of an S3
// node logs every missing object as an error; a node that cannot answer counts as holding none,
// and the compose that follows reports its failure.
bool ObjectExists(FileBackend& backend, const std::string& key) {
  return backend.FileSize(key).has_value();
}

namespace {

// Puts the joined object under the file's ID. The rest of the staging goes once the record
// counts the object's size.
std::expected<void, AppError> publishStaged(FileBackend& backend, const std::string& id) {
  if (auto published = backend.PublishStaged(id); !published) {
    return std::unexpected(FromFileError(published.error(), kUploadError));
  }
  if (stopsAt("finish.published")) return std::unexpected(kUploadError);
  return {};
}

// Joins the staged parts and checks the size: a size other than the one announced removes
// everything of the upload but its record (size 0), so the client can upload the file again.
std::expected<void, AppError> joinStaged(FileStore& files, FileBackend& backend,
                                         const std::string& id, std::int64_t fullSize) {
  if (auto composed = backend.ComposeStaged(id); !composed) {
    if (composed.error().kind == FileError::Kind::NoSpace) {
      RemoveStaged(files, backend, id);
    }
    return std::unexpected(FromFileError(composed.error(), kUploadError));
  }
  if (stopsAt("finish.composed")) return std::unexpected(kUploadError);
  auto size = backend.StagedSize(id);
  if (!size) return std::unexpected(FromFileError(size.error(), kUploadError));
  if (*size != fullSize) {
    ovlog::Error("file size mismatch on upload");
    if (ObjectExists(backend, id)) {  // a node that composes in place
      if (auto removed = backend.RemoveFile(id); !removed) ovlog::Error("%s", removed.error().text);
    }
    RemoveStaged(files, backend, id);
    return std::unexpected(kSizeMismatch);
  }
  return {};
}

// An upload finished with no part sent: with an announced size of 0 it is an empty file, with
// any other size the size mismatch. Nothing when parts were sent (they are joined then).
std::optional<std::expected<void, AppError>> finishWithoutParts(FileStore& files,
                                                                FileBackend& backend,
                                                                const std::string& id,
                                                                std::int64_t fullSize) {
  auto parts = files.GetUploadParts(id);
  if (!parts) return std::unexpected(FromStore(parts.error(), kUploadError));
  if (!parts->empty()) return std::nullopt;
  if (fullSize != 0) {
    ovlog::Error("file size mismatch on upload");
    RemoveStaged(files, backend, id);
    return std::unexpected(kSizeMismatch);
  }
  StringReader nothing{std::string()};
  if (auto made = backend.WriteFile(id, nothing, 0); !made) {
    return std::unexpected(FromFileError(made.error(), kUploadError));
  }
  return std::expected<void, AppError>{};
}

// Whether parts of the upload are still counted as staged; a failed read counts as none.
bool hasStagedParts(FileStore& files, const std::string& id) {
  auto parts = files.GetUploadParts(id);
  if (!parts) ovlog::Error("%s", parts.error().detail);
  return parts && !parts->empty();
}

// Records the size of the upload, which only one finish does: one that finds it recorded
// already answers as for any finished upload, and leaves the rest to the finish that did.
// An empty file has no size to claim; its object tells that it was finished.
std::expected<void, AppError> recordSize(FileStore& files, const File& upload) {
  if (upload.Size == 0) {
    if (auto updated = files.UpdateFile(upload); !updated) {
      return std::unexpected(FromStore(updated.error(), kFinishFailed));
    }
    return {};
  }
  auto claimed = files.ClaimUploadSize(upload.ID, upload.Size);
  if (!claimed) return std::unexpected(FromStore(claimed.error(), kFinishFailed));
  if (!*claimed) {
    ovlog::Error("upload: the size of %s was recorded by another finish", upload.ID);
    return std::unexpected(kFileNotFound);
  }
  return {};
}

}  // namespace

// Finishes the upload's bytes and records its size, in an order that a retry can take up after
// a failure at any step, the server's death included: the object shows under the file's ID
// before its size is recorded, so a record with a size always has its bytes, and the parts
// (files and rows) go only after that. What a retry finds:
// - a recorded size and the object in place: finished, 404 as for any finished upload, unless
//   its parts are still counted (stopped before they went): they go, and the finish completes;
// - a recorded size and the joined object still staged at that size (left by an older order of
//   these steps): it is put in place;
// - no size yet and the object in place at the announced size (stopped before the record, or a
//   node that composes in place): the record is completed;
// - no size and no object: the parts are joined (again, from where an interrupted join stopped).
std::expected<File, AppError> FinishStaged(FileStore& files, FileBackend& backend, File upload,
                                           std::int64_t fullSize) {
  const auto inPlace = backend.FileSize(upload.ID);
  if (upload.Size != 0) {
    if (inPlace) {
      // Done, unless a finish stopped before its parts went: then only they are left to do.
      if (*inPlace != upload.Size || !hasStagedParts(files, upload.ID)) {
        return std::unexpected(kFileNotFound);
      }
      RemoveStaged(files, backend, upload.ID);
      return upload;
    }
    auto staged = backend.StagedSize(upload.ID);
    if (!staged || *staged != upload.Size) return std::unexpected(kFileNotFound);
    if (auto published = publishStaged(backend, upload.ID); !published) {
      return std::unexpected(published.error());
    }
    RemoveStaged(files, backend, upload.ID);
    return upload;
  }
  if (inPlace) {
    // Never composed again: that would replace a file's bytes.
    if (*inPlace == 0 || *inPlace != fullSize) return std::unexpected(kFileNotFound);
  } else if (auto empty = finishWithoutParts(files, backend, upload.ID, fullSize)) {
    if (!*empty) return std::unexpected(empty->error());
  } else {
    if (auto joined = joinStaged(files, backend, upload.ID, fullSize); !joined) {
      return std::unexpected(joined.error());
    }
    if (auto published = publishStaged(backend, upload.ID); !published) {
      return std::unexpected(published.error());
    }
  }
  upload.Size = fullSize;
  if (auto recorded = recordSize(files, upload); !recorded) {
    return std::unexpected(recorded.error());
  }
  if (stopsAt("finish.recorded")) return std::unexpected(kFinishFailed);
  RemoveStaged(files, backend, upload.ID);
  return upload;
}

}  // namespace orvalis::upload
