// File-system pieces of the local backend: owned descriptors, directories made with their
// parents, block copies (inside the kernel where both ends are files) and a file that replaces
// its target only once it is complete.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs/fd.h"
#include "shared/filestore/byte_stream.h"

namespace orvalis::filestore {

// A descriptor closed at the end of its life.
using UniqueFd = platform::fs::UniqueFd;

// Which end of a copy failed, and how.
struct CopyError {
  bool reading = false;
  std::string text;
};

// A failed system call: its errno and its text in the "open <path>: ..." form.
struct SysFailure {
  int err = 0;
  std::string text;
};

// Opens with O_CLOEXEC, retrying on EINTR.
std::expected<UniqueFd, SysFailure> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// mkdir -p with the given mode for every directory it creates.
std::expected<void, std::string> MakeDirs(const std::string& path, mode_t mode);

// Removes the path with everything below it; the error text when something stays.
std::expected<void, std::string> RemoveTree(const std::string& path);

// Copies the rest of the stream to the descriptor in blocks; when the stream is a file too, the
// bytes move inside the kernel (copy_file_range) from the stream's current offset.
std::expected<void, CopyError> CopyToFd(ByteReader& in, int outFd, const std::string& outName);

// The last segment of a path and everything before it ("." when there is no slash).
using platform::fs::BaseName;
using platform::fs::DirName;

// A new file that replaces `target` on Commit. Until then the bytes live in an unnamed file of
// the target's directory (or a hidden temporary name where the file system has no O_TMPFILE),
// removed when the object goes away uncommitted.
class ReplacingFile {
 public:
  static std::expected<ReplacingFile, std::string> Create(std::string target);

  int fd() const { return file_.Fd(); }
  const std::string& target() const { return file_.Target(); }
  // Closes the file and renames it over the target; the error text otherwise.
  std::expected<void, std::string> Commit();

 private:
  explicit ReplacingFile(platform::fs::ReplacingFile file) : file_(std::move(file)) {}

  platform::fs::ReplacingFile file_;
};

}  // namespace orvalis::filestore
