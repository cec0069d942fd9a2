// A storage node on a local directory: each key is a file below `directory`. New content is built
// under another name and renamed into place, so readers never see a half-written file.
#pragma once

#include <sys/types.h>

#include <string>

#include "shared/filestore/file_backend.h"

namespace orvalis {

class LocalFileBackend final : public FileBackend {
 public:
  // The node's Directory as configured (relative paths from the working directory).
  explicit LocalFileBackend(std::string directory);

  FileResult<void> AppendFile(ByteReader& stream, std::string_view path) override;
  FileResult<void> ComposeStaged(std::string_view uploadID) override;
  FileResult<std::int64_t> StagedSize(std::string_view uploadID) override;
  FileResult<void> PublishStaged(std::string_view uploadID) override;
  FileResult<void> RemoveStaged(std::string_view uploadID) override;
  std::unique_ptr<platform::http::FormFileTarget> BeginPartInPlace(std::string_view uploadID,
                                                                   std::string_view part) override;
  FileResult<void> CopyFileFromReader(std::string_view key, ByteReader& stream,
                                      std::int64_t size) override;
  FileResult<void> CreateDirectory(std::string_view key) override;
  FileResult<void> CreateFile(std::string_view key) override;
  bool FileExists(std::string_view key) override;
  FileResult<std::int64_t> FileSize(std::string_view key) override;
  FileResult<ByteReaderPtr> ReadFile(std::string_view key) override;
  FileResult<void> RemoveFile(std::string_view key) override;
  FileResult<void> StreamFile(std::string_view key, const platform::http::Request& r,
                              platform::http::Response& w) override {
    return ServeFile(key, {}, r, w);
  }
  FileResult<void> ServeFile(std::string_view key, std::string_view disposition,
                             const platform::http::Request& r,
                             platform::http::Response& w) override;
  FileResult<void> WriteFile(std::string_view key, ByteReader& stream, std::int64_t size) override;
  // Moves the spooled file into place: a rename when the spool shares the node's file system.
  FileResult<void> WriteFormFile(std::string_view key, platform::http::FormFile& part) override;

  std::string SpoolDirectory() const override;
  std::size_t RemoveAbandoned(std::chrono::seconds age) override;

 private:
  // The file system path of a key, refused when it would leave the directory (or, unless
  // allowRoot, name the directory itself).
  FileResult<std::string> placeOf(std::string_view key, bool allowRoot = false) const;

  struct StagedPlaces {
    std::string partDir;     // tmp/<id>
    std::string joined;      // tmp/<id>/<id>, the parts joined so far
    std::string finalPlace;  // <id>
  };
  FileResult<StagedPlaces> stagedPlaces(std::string_view uploadID) const;
  static FileResult<void> settleInPlace(const std::string& partDir, const std::string& id);
  static FileResult<void> appendStaged(const std::string& target, const std::string& journal,
                                       off_t from);

  std::string directory_;
  std::string root_;  // the directory as placeOf writes it
};

}  // namespace orvalis
