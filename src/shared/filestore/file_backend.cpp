// The factory that turns a storage node's settings into its backend, and what every backend
// does alike.
#include "shared/filestore/file_backend.h"

#include "platform/http/multipart.h"
#include "platform/http/response.h"
#include "shared/filestore/local_file_backend.h"
#include "shared/filestore/s3_file_backend.h"

namespace orvalis {
namespace {

// A received form file as the backends read streams; its descriptor (a spooled part) lets a
// local copy stay inside the kernel.
class FormFileStream final : public ByteReader {
 public:
  explicit FormFileStream(platform::http::FormFileReader in) : in_(std::move(in)) {}
  ReadResult Read(char* buf, std::size_t n) override { return in_.Read(buf, n); }
  int Fd() const override { return in_.Fd(); }

 private:
  platform::http::FormFileReader in_;
};

}  // namespace

// Stops at the first step that fails and returns its error. Each step can run again, so calling
// this again after a failure resumes the finish, and the parts are removed only once the object is
// published.
FileResult<void> FileBackend::ComposeFile(std::string_view uploadID) {
  if (auto composed = ComposeStaged(uploadID); !composed) return composed;
  if (auto published = PublishStaged(uploadID); !published) return published;
  return RemoveStaged(uploadID);
}

std::unique_ptr<platform::http::FormFileTarget> FileBackend::BeginPartInPlace(
    std::string_view /*uploadID*/, std::string_view /*part*/) {
  // The default stages every part under its own key.
  return nullptr;
}

FileResult<void> FileBackend::WriteFormFile(std::string_view key, platform::http::FormFile& part) {
  auto opened = part.Open();
  // A form file that cannot be opened counts as Failed, whatever its cause.
  if (!opened) return std::unexpected(FileError{FileError::Kind::Failed, opened.error()});
  FormFileStream in(std::move(*opened));
  // The part's size is its exact length, so WriteFile never sees -1 here.
  return WriteFile(key, in, static_cast<std::int64_t>(part.Size()));
}

FileResult<void> FileBackend::StreamFile(std::string_view key,
                                         const platform::http::Request& /*r*/,
                                         platform::http::Response& w) {
  auto opened = ReadFile(key);
  // A failure to open is reported before any answer is set.
  if (!opened) return std::unexpected(opened.error());
  // The reader moves into the callback and lives until the body is written.
  w.SetStream([reader = std::move(*opened)](platform::http::BodyWriter& out) {
    std::string block(kFileCopyBlock, '\0');
    while (true) {
      auto n = reader->Read(block.data(), block.size());
      // A read fails after the answer has begun, so the connection is cut instead of ending the
      // body short.
      if (!n) return out.Abort();
      if (*n == 0) return;
      // A false write means the peer is gone, so reading stops.
      if (!out.Write(std::string_view(block.data(), *n))) return;
    }
  });
  // Success means only that the stream is set: its bytes are sent later.
  return {};
}

std::expected<FileBackendPtr, std::string> NewFileBackend(const FileBackendSettings& settings) {
  // The driver name is compared exactly, so "S3" is refused.
  if (settings.DriverName == "s3") {
    auto backend = NewS3FileBackend(settings);
    if (!backend) return std::unexpected(backend.error());
    return FileBackendPtr(std::move(*backend));
  }
  if (settings.DriverName == "local") {
    return std::make_unique<LocalFileBackend>(settings.Directory);
  }
  return std::unexpected(std::string("no valid filestorage driver found"));
}

}  // namespace orvalis
