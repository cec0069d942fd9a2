// The bytes of one storage node, stored under keys: a file ID, or a relative name the caller makes
// for upload parts ("/tmp/<ID>/<ID><part>") and thumbnails ("thumbnails/<ID>.jpg"). The backend
// gives keys no meaning beyond refusing those that would leave the node.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shared/filestore/byte_stream.h"

namespace platform::http {
class FormFile;
class FormFileTarget;
class Request;
class Response;
}  // namespace platform::http

namespace orvalis {

struct FileError {
  enum class Kind {
    NotFound,  // no such file or object
    Invalid,   // a key that would leave the node, or an upload ID that is no single name
    NoSpace,   // the disk, or the quota of the server's user on it, is full (ENOSPC, EDQUOT)
    Failed,    // anything else the file system or the store reported
  };
  Kind kind = Kind::Failed;
  std::string text;  // what the caller logs: "failed to remove file: remove data/x: ..."
};

template <class T>
using FileResult = std::expected<T, FileError>;

// The input of NewFileBackend, filled from one storage node of config/storage.json.
struct FileBackendSettings {
  std::string DriverName;  // "local" or "s3"
  std::string Directory;
  std::string S3AccessKeyId;
  std::string S3SecretAccessKey;
  std::string S3Bucket;
  std::string S3Endpoint;
  bool S3SSL = false;
};

// Shared by every request; implementations keep no state besides their settings and clients.
class FileBackend {
 public:
  virtual ~FileBackend() = default;

  // Appends the stream to the file at the path (a key like any other), creating it when missing.
  virtual FileResult<void> AppendFile(ByteReader& stream, std::string_view path) = 0;
  // Joins the parts staged under "tmp/<uploadID>/" in the byte order of their names into the
  // file uploadID, then removes the parts: the three steps below in a row.
  virtual FileResult<void> ComposeFile(std::string_view uploadID);

  // The steps of a finish that a failure at any point, the process's death included, lets run
  // again. ComposeStaged joins the staged parts into one complete object, wherever the node
  // keeps it until PublishStaged (a local node: beside the parts, out of sight, consuming the
  // parts as it appends them to the first one, so the file's size is never needed twice; an S3
  // node: straight under the file's ID, the parts kept). Run again after an interruption it goes
  // on from where it stopped. StagedSize is the size of that object, PublishStaged puts it
  // under the file's ID, RemoveStaged removes whatever is left of the upload's parts.
  virtual FileResult<void> ComposeStaged(std::string_view uploadID) = 0;
  virtual FileResult<std::int64_t> StagedSize(std::string_view uploadID) = 0;
  virtual FileResult<void> PublishStaged(std::string_view uploadID) = 0;
  virtual FileResult<void> RemoveStaged(std::string_view uploadID) = 0;
  // Where the bytes of a part arriving after the upload's earlier ones may be written straight
  // into the object its parts are joined to, so that finishing copies nothing: the open target,
  // kept once the form file is accepted and cut back when dropped; nullptr to stage the part
  // under its key as usual (the default, and a local node's answer for a part that comes out of
  // order or while another one is written, or of an upload whose object is in place). The
  // parts' folder is made when missing. WriteFormFile then only reports how the write went.
  virtual std::unique_ptr<platform::http::FormFileTarget> BeginPartInPlace(
      std::string_view uploadID, std::string_view part);
  // Stores the stream under the key through a temporary copy, so readers see the old or the
  // complete new content. size is the stream's length, -1 when unknown.
  virtual FileResult<void> CopyFileFromReader(std::string_view key, ByteReader& stream,
                                              std::int64_t size) = 0;
  // Creates the directory with its missing parents; an existing one is no error.
  virtual FileResult<void> CreateDirectory(std::string_view key) = 0;
  // Creates an empty file, emptying one that exists.
  virtual FileResult<void> CreateFile(std::string_view key) = 0;
  // False only when the file certainly does not exist (or the key is refused).
  virtual bool FileExists(std::string_view key) = 0;
  virtual FileResult<std::int64_t> FileSize(std::string_view key) = 0;
  // The stream belongs to the caller, who ends it by dropping it.
  virtual FileResult<ByteReaderPtr> ReadFile(std::string_view key) = 0;
  virtual FileResult<void> RemoveFile(std::string_view key) = 0;
  // Answers the request with the file: the bytes themselves (local) or a redirect to a
  // time-limited address of the object (S3). The caller sets Content-Disposition before calling;
  // disposition is that same value, for backends that must pass it on.
  virtual FileResult<void> ServeFile(std::string_view key, std::string_view disposition,
                                     const platform::http::Request& r,
                                     platform::http::Response& w) = 0;
  // Answers the request with the file's bytes themselves, never a redirect, for a peer that may
  // not reach the node's own address. The default streams ReadFile whole (a read failure before
  // the answer is the error; later, the connection is cut); a local node serves the file with
  // ranges and conditional requests.
  virtual FileResult<void> StreamFile(std::string_view key, const platform::http::Request& r,
                                      platform::http::Response& w);
  // Replaces the file's content with the stream; a failure leaves the old content as it was.
  // size is the stream's length, -1 when unknown.
  virtual FileResult<void> WriteFile(std::string_view key, ByteReader& stream,
                                     std::int64_t size) = 0;
  // Stores a received form file under the key: streamed through WriteFile with its exact
  // length, unless the node can take the spooled file itself.
  virtual FileResult<void> WriteFormFile(std::string_view key, platform::http::FormFile& part);
  // A directory on the node's own file system where received form files may spool, so that
  // staging one is a rename; empty when the node keeps its bytes elsewhere.
  virtual std::string SpoolDirectory() const { return {}; }
  // Removes what requests that died left on the node and nothing will finish: spooled form
  // files in its directory (a local node; those of a writer that no longer runs at once) and
  // multipart uploads never completed nor aborted (an S3 node), older than `age`, which must be
  // longer than a live upload may keep one. How many were removed; what fails to go is left for
  // the next call.
  virtual std::size_t RemoveAbandoned(std::chrono::seconds /*age*/) { return 0; }
  // Aborts, sooner than RemoveAbandoned, the multipart uploads (an S3 node) started at least
  // `grace` ago into an object whose key `idle` says nothing writes any more (a compose whose
  // process was killed). How many were aborted.
  virtual std::size_t AbortIdleWrites(std::chrono::seconds /*grace*/,
                                      const std::function<bool(std::string_view key)>& /*idle*/) {
    return 0;
  }
};

using FileBackendPtr = std::unique_ptr<FileBackend>;

// "local" gives a LocalFileBackend on Directory (neither checked nor created), "s3" an
// S3FileBackend; anything else fails with "no valid filestorage driver found".
std::expected<FileBackendPtr, std::string> NewFileBackend(const FileBackendSettings& settings);

}  // namespace orvalis
