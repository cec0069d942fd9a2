// The steps of the chunked upload protocol that the signed-in and the public upload share: the
// checks on upload IDs, part names and sizes, staging a part on the node and finishing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/errors.h"
#include "domain/file.h"

namespace platform::http {
class FormFile;
}

namespace orvalis {
class FileBackend;
class FileStore;
class StoreLock;
}

namespace orvalis::upload {

// Room held for a part while its bytes arrive, against the quota of the user it counts for
// (the uploader, or the folder owner of a public upload): parts in flight at the same time
// together never pass the room that was left when they were admitted. Released when the part is
// recorded (it counts as staged from then on) or dropped with the request.
class RoomReservation {
 public:
  RoomReservation(std::string userID, std::int64_t bytes);
  ~RoomReservation();
  RoomReservation(const RoomReservation&) = delete;
  RoomReservation& operator=(const RoomReservation&) = delete;

  std::int64_t Bytes() const { return bytes_; }
  // Gives the room back now; idempotent.
  void Release();

 private:
  std::string userID_;
  std::int64_t bytes_;
  bool held_ = true;
};
// The bytes this process holds for the user's parts in flight.
std::int64_t ReservedRoom(const std::string& userID);

// A byte count in decimal digits; none for anything else.
std::optional<std::int64_t> ParseSize(std::string_view text);
// Pictures whose uploads get a thumbnail.
bool IsPicture(const File& f);
// Where the node keeps the thumbnail of the file with this ID.
std::string ThumbnailKey(std::string_view fileID);
// The node folder where the upload's parts are staged.
std::string PartsFolder(const std::string& id);
// Removes what is staged of an upload (its parts, a joined object not yet in place) from its
// node and forgets its parts.
void RemoveStaged(FileStore& files, FileBackend& backend, const std::string& id);
// The database lock of one upload, shared by every process: a finish holds it while it composes
// the upload and records its size, so the upload is composed once, and the sweep while it
// removes the upload, so a finish still composing is never taken for abandoned. Waits up to
// `wait` for its holder; none when it is still held then.
std::expected<std::unique_ptr<StoreLock>, StoreError> FinishLock(FileStore& files,
                                                                 std::string_view uploadID,
                                                                 std::chrono::seconds wait);
// The lock as a finish takes it: waiting for another finish of the upload to end, so that it
// then finds the upload finished. 500 "Error while uploading" when it cannot be had.
std::expected<std::unique_ptr<StoreLock>, AppError> HoldFinish(FileStore& files,
                                                               std::string_view uploadID);
// Whether the node holds an object under the key (a node that cannot answer: none).
bool ObjectExists(FileBackend& backend, const std::string& key);
// Stages one part of the upload on its node; 409 "Failed to upload file", or 507 "No space left"
// with everything staged of the upload removed.
std::expected<void, AppError> StagePart(FileStore& files, FileBackend& backend,
                                        const std::string& id, const std::string& part,
                                        platform::http::FormFile& received);
// Records a staged part of the upload with its size, so that it counts against the upload
// owner's quota until composed or swept; 409 "Failed to upload file" with the part removed (a
// part written in place, `inPlace`, goes when its form file is dropped).
std::expected<void, AppError> RecordPart(FileStore& files, FileBackend& backend,
                                         const File& upload, const std::string& part,
                                         std::int64_t size, bool inPlace = false);
// Joins the staged parts of the upload into its object, records its size and removes the
// parts, in an order that a retry takes up after a failure at any step (the process's death
// included). Call it under HoldFinish. The record with its size; 404 "File not found" when the
// upload is finished or has nothing to finish; 409 "file size mismatch on upload" with
// everything of the upload but its record removed; 507 "No space left" likewise; 500 "Error
// while uploading" or "Failed to finish upload" with what was done kept for a retry.
std::expected<File, AppError> FinishStaged(FileStore& files, FileBackend& backend, File upload,
                                           std::int64_t fullSize);

}  // namespace orvalis::upload
