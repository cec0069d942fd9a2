// The chunked upload, its sweep of unfinished uploads, and thumbnails.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/errors.h"
#include "domain/file.h"
#include "domain/share.h"
#include "domain/user.h"
#include "platform/http/multipart.h"
#include "platform/http/request.h"

namespace orvalis {

class App;
class ByteReader;   // shared/filestore/byte_stream.h
class FileBackend;  // shared/filestore/file_backend.h

// The opening request of an upload: a record of size 0 named `name` in the folder `path`,
// on the folder's node; its ID. 400 "Bad request" for a bad name or a path that is a file,
// 400 "Failed to start upload" when the record cannot be written.
std::expected<std::string, AppError> StartUpload(App& app, const User& user, std::string_view path,
                                                 std::string_view name, std::string_view type);
// A part request or the last request of an upload, over the form already parsed from the
// request; the new file after the last one. `id` must name the caller's own upload in the
// folder `path` (404 "File not found" otherwise); a part is staged on the folder's node, and
// the last request composes the parts, checks the size, makes the thumbnail of a picture,
// gives the file the folder's user shares and logs the upload.
// Finishes of one upload run one at a time within this process.
std::expected<std::optional<File>, AppError> UploadFile(App& app, const User& user,
                                                        const platform::http::Request& r,
                                                        platform::http::MultipartForm& form);
// Sets where the part request `r` of the user may write its file part as it arrives, for a
// part that outgrows the form's memory: into the object the upload's earlier parts are joined
// to, when the node can (BeginPartInPlace) and the request passes the checks UploadFile makes
// before it stages a part; otherwise the part spools as usual. An upload named in the query is
// read now (the admission's worker), and what was read (the upload, its folder and node) is
// kept in the request, so UploadFile stages the part on it without reading them again; one
// named only in the form is read on a request worker once the form's fields are in, while the
// form waits. The chooser on the form feeder reads no store.
void SetUploadPartTargets(App& app, const User& user, platform::http::Request& r);
// The quota test of a part request before its body is read, against the room of `owner` (the
// uploader, or the folder owner for a public upload): 507 "No space left" when no room is left
// beside the parts still arriving, or the declared length (Content-Length, less what the form's
// fields and framing may take) does not fit it; else the room is held for the request (its
// length, at most what is left; all that is left for a body of unknown length) until its part
// is recorded or the request ends, and a part written in place stops there. Requests with an
// action carry no part.
std::optional<AppError> ReservePartRoom(App& app, const User& owner, platform::http::Request& r);
// The same for a part sent through a public link, against its folder owner's room; nothing
// when the link names no folder (the handler refuses it).
std::optional<AppError> ReservePublicPartRoom(App& app, const ExternalShare& link,
                                              platform::http::Request& r);
// What the parts of the owner's other requests in flight hold (not the room held for `r`).
std::int64_t RoomHeldByOthers(const platform::http::Request& r, const std::string& ownerID);
// Gives back the room held for `r`: its part is recorded and counts as staged.
void ReleasePartRoom(const platform::http::Request& r);
// Removes the uploads left unfinished for UnfinishedUploadSeconds (the size-0 record and its
// staged parts; an empty file that was finished keeps its object and stays), and parts staged
// that long ago whose upload is finished or gone, the objects whose removal a move or a delete
// recorded that long ago, and what dead requests left staged on every node. One process at a
// time sweeps (a database lock); another finds it taken and does nothing. The number of
// uploads removed.
std::size_t SweepUnfinishedUploads(App& app);
// Removes on every node what requests that died left staged (spooled forms, S3 uploads never
// completed), older than the unfinished-upload window, and S3 multipart uploads into a file's
// object that no finish composes, after IdleMultipartSeconds; part of the sweep, and run at
// start.
void RemoveAbandonedStaging(App& app);
// Runs SweepUnfinishedUploads every period until the App goes.
void StartUploadSweep(App& app, std::chrono::milliseconds every = std::chrono::hours(1));
// A reader of the picture's thumbnail; 400 "failed to load thumbnail".
std::expected<std::unique_ptr<ByteReader>, AppError> LoadThumbnail(App& app, const User& user,
                                                                   std::string_view id);
// Writes "thumbnails/<ID>.jpg" (PNG data, 300 px wide) for the picture of the file on its
// node; failures and refused pictures are only logged.
void makeThumbnail(App& app, const File& file, FileBackend& backend);

// How the upload route reads its form: up to 1 MiB of file parts in memory, the rest spooled.
platform::http::MultipartLimits UploadFormLimits();
// What an upload route answers for a body that could not be taken as a form (the parser's error
// logged): 413 "File too big", or 507 "No space left" when spooling it found the disk full.
AppError UploadFormRefusal(std::string_view parseError);

}  // namespace orvalis
