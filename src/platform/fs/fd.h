// Owned file descriptors and the loops every writer of files needs once: write-all, copies that
// stay inside the kernel where it allows, and files that replace their target only once they
// are complete. Failures come back as values (errno and the call that failed); callers word them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::fs {

// A failed system call: its errno, what was being done ("write", "rename", ...) and the path it
// was done to, when there is one.
struct Error {
  int code = 0;
  std::string op;
  std::string path;
};

// The system's text for an errno value ("No space left on device").
std::string ErrnoText(int code);
// Whether an error text that carries an errno (as ErrnoText or strerror writes it, in either
// case) says the disk or the user's disk quota is full.
bool MentionsNoSpace(std::string_view text);

// A descriptor closed at the end of its life.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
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
  // Closes now and reports what close reports: on some file systems (NFS, quotas) the first
  // word of a failed write.
  std::expected<void, Error> Close();

 private:
  void reset();

  int fd_ = -1;
};

// open(2) with O_CLOEXEC, retried on EINTR.
std::expected<UniqueFd, Error> Open(const std::string& path, int flags, mode_t mode = 0);

// Writes every byte, over short writes and interruptions.
std::expected<void, Error> WriteAll(int fd, std::string_view bytes);

// One read(2) of up to n bytes, retried on EINTR: the count, 0 at the end.
std::expected<std::size_t, Error> ReadSome(int fd, char* buf, std::size_t n);

// Moves the bytes from in's offset to its end onto out inside the kernel (copy_file_range).
// False when the kernel will not copy between these two (another file system on an old kernel,
// a pipe as input, an O_APPEND output): both offsets then stand where the copy stopped, so the
// caller can go on through user space.
std::expected<bool, Error> KernelCopy(int in, int out);

// The bytes from in's offset to its end onto out: inside the kernel where it allows, else read
// and written in blocks from where it stopped. The error's op says which end failed.
std::expected<void, Error> CopyFd(int in, int out);

// How a replacing file is made.
struct ReplaceOptions {
  // Permissions of the new file.
  mode_t mode = 0600;
  // Take the permissions of the file replaced when there is one, else `mode`.
  bool keepMode = false;
  // Let the umask narrow `mode`, as for any new file; otherwise it is set exactly.
  bool applyUmask = false;
  // fsync the file before the rename and its directory after, so that a crash leaves the old
  // content or the whole new one on disk, not only in the page cache.
  bool durable = true;
  // Replace the file at the end of a chain of symbolic links rather than the link itself,
  // which a rename would cut from its target.
  bool followLinks = false;
  // Give the new file the owner and group of the one it replaces, where the process may.
  bool keepOwner = false;
  // When the directory cannot take a temporary file (no permission, read-only, full), rewrite
  // the file where it is: not atomic, but the only way such a file can be updated at all.
  bool rewriteInPlaceWhenNoRoom = false;
};

// A new file that replaces `target` on Commit. Until then its bytes live in an unnamed file in
// the target's directory (or a hidden temporary name where the file system has no O_TMPFILE),
// removed when the object goes away uncommitted.
class ReplacingFile {
 public:
  static std::expected<ReplacingFile, Error> Create(std::string target, ReplaceOptions options = {});
  ReplacingFile(ReplacingFile&& o) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  int Fd() const { return fd_.get(); }
  const std::string& Target() const { return target_; }
  std::expected<void, Error> Write(std::string_view bytes) { return WriteAll(fd_.get(), bytes); }
  // Closes the file and renames it over the target. For a failed rename the error's path is
  // the temporary name.
  std::expected<void, Error> Commit();

 private:
  ReplacingFile(std::string target, UniqueFd fd, std::string tempName, bool durable);

  std::string target_;
  UniqueFd fd_;
  std::string tempName_;  // set while a named temporary exists
  bool durable_ = true;
};

// Replaces the file at target with content, all or nothing (but for the in-place fallback).
std::expected<void, Error> ReplaceFile(const std::string& target, std::string_view content,
                                       ReplaceOptions options = {});

// The last segment of a path and everything before it ("." when there is no slash).
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);

// Creates a directory and every missing parent with mode 0700 (whatever the umask); existing
// ones are left as they are. The error text, or none once `dir` is a directory.
std::optional<std::string> MakePrivateDirs(const std::string& dir);

}  // namespace platform::fs
