// A storage node in an S3 bucket: each key is the object Directory/key, so several nodes can
// share a bucket. Copies and compositions run inside the store; downloads are redirected to
// presigned addresses and never pass through the server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/s3/client.h"
#include "shared/filestore/file_backend.h"

namespace orvalis {

class S3FileBackend final : public FileBackend {
 public:
  S3FileBackend(const FileBackendSettings& settings, std::unique_ptr<platform::s3::Client> client);

  FileResult<void> AppendFile(ByteReader& stream, std::string_view path) override;
  FileResult<void> ComposeStaged(std::string_view uploadID) override;
  FileResult<std::int64_t> StagedSize(std::string_view uploadID) override;
  FileResult<void> PublishStaged(std::string_view uploadID) override;
  FileResult<void> RemoveStaged(std::string_view uploadID) override;
  FileResult<void> CopyFileFromReader(std::string_view key, ByteReader& stream,
                                      std::int64_t size) override;
  FileResult<void> CreateDirectory(std::string_view key) override;
  FileResult<void> CreateFile(std::string_view key) override;
  bool FileExists(std::string_view key) override;
  FileResult<std::int64_t> FileSize(std::string_view key) override;
  FileResult<ByteReaderPtr> ReadFile(std::string_view key) override;
  FileResult<void> RemoveFile(std::string_view key) override;
  FileResult<void> ServeFile(std::string_view key, std::string_view disposition,
                             const platform::http::Request& r,
                             platform::http::Response& w) override;
  // The object's bytes with the Range and conditional headers answered as a local node does
  // (one range at a time: several get the whole object).
  FileResult<void> StreamFile(std::string_view key, const platform::http::Request& r,
                              platform::http::Response& w) override;
  FileResult<void> WriteFile(std::string_view key, ByteReader& stream, std::int64_t size) override;
  std::size_t RemoveAbandoned(std::chrono::seconds age) override;
  std::size_t AbortIdleWrites(std::chrono::seconds grace,
                              const std::function<bool(std::string_view key)>& idle) override;

  // The object name of a key: Directory joined with the key, refused when it would leave the
  // Directory prefix (or name the prefix itself).
  FileResult<std::string> ObjectName(std::string_view key) const;

 private:
  // Aborts the node's multipart uploads started at least `age` ago (those `idle` accepts, when
  // given).
  std::size_t abortPending(std::chrono::seconds age,
                           const std::function<bool(std::string_view key)>& idle);
  // Joins the sources, in order, into target as one multipart upload of part copies.
  FileResult<void> composeInto(const std::string& target,
                               const std::vector<platform::s3::ObjectInfo>& sources);
  FileResult<void> removeObjects(const std::vector<std::string>& names);
  // The staged parts of an upload, sorted by name.
  FileResult<std::vector<platform::s3::ObjectInfo>> stagedParts(std::string_view uploadID);

  std::string directory_;
  std::string endpoint_;
  std::string accessKey_;
  std::string secretKey_;  // only ever handed to the client; never logged
  bool secure_ = false;
  std::string bucket_;
  std::unique_ptr<platform::s3::Client> client_;
};

// Creates the client (no request is sent). An endpoint the client cannot use is logged as
// "S3 new client error: ..." and returned; start-up then ends the process.
std::expected<std::unique_ptr<S3FileBackend>, std::string> NewS3FileBackend(
    const FileBackendSettings& settings);

// A duration as the diagnostic lines write it: "1.5s", "2m3.25s", "850ms", "12µs".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvalis
