// File-system pieces of the local backend: owned descriptors, directories made with their
// parents, block copies (inside the kernel where both ends are files) and a file that replaces
// its target only once it is complete.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "shared/filestore/byte_stream.h"

namespace orvalis::filestore {

// A descriptor closed at the end of its life.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports what close reports (a late write error on some file systems).
  std::expected<void, int> Close();

 private:
  int fd_ = -1;
};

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
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);

// A new file that replaces `target` on Commit. Until then the bytes live in an unnamed file of
// the target's directory (or a hidden temporary name where the file system has no O_TMPFILE),
// removed when the object goes away uncommitted.
class ReplacingFile {
 public:
  static std::expected<ReplacingFile, std::string> Create(std::string target);
  ReplacingFile(ReplacingFile&& o) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  int fd() const { return fd_.get(); }
  const std::string& target() const { return target_; }
  // Closes the file and renames it over the target; the error text otherwise.
  std::expected<void, std::string> Commit();

 private:
  ReplacingFile(std::string target, UniqueFd fd, std::string tempName);

  std::string target_;
  UniqueFd fd_;
  std::string tempName_;  // set while a named temporary exists
};

}  // namespace orvalis::filestore
