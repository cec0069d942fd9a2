// Descriptors, directories, block copies and replace-on-commit files for the local backend.
#include "shared/filestore/local_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "shared/filestore/sys_error.h"

namespace orvalis::filestore {
namespace {

namespace fs = platform::fs;

// Writes the block; an error is the output's.
std::expected<void, CopyError> writeAll(int fd, const char* data, std::size_t n,
                                        const std::string& name) {
  // The reading flag stays false, so callers know the output side failed; the text names the write
  // and the output.
  if (auto put = fs::WriteAll(fd, std::string_view(data, n)); !put) {
    return std::unexpected(CopyError{false, SysErrorText("write", name, put.error().code)});
  }
  return {};
}

}  // namespace

// A failure carries both the errno, so callers can test for cases such as ENOENT, and a ready text
// built from the operation and the path.
std::expected<UniqueFd, SysFailure> OpenFile(const std::string& path, int flags, mode_t mode) {
  auto fd = fs::Open(path, flags, mode);
  if (!fd) {
    const int err = fd.error().code;
    return std::unexpected(SysFailure{err, SysErrorText("open", path, err)});
  }
  return std::move(*fd);
}

std::expected<void, std::string> MakeDirs(const std::string& path, mode_t mode) {
  // Creates each parent in turn by cutting the path at every slash. The search starts at index 1
  // so an absolute path's leading slash never yields an empty prefix: for "/a/b/c" it makes "/a"
  // and "/a/b" here, then "/a/b/c" below. EEXIST is tolerated at every step.
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(SysErrorText("mkdir", prefix, errno));
    }
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(SysErrorText("mkdir", path, errno));
  }
  // EEXIST is also returned when the name is an existing non-directory, so the final stat decides;
  // a file in its place reports ENOTDIR.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysErrorText("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SysErrorText("mkdir", path, ENOTDIR));
  return {};
}

std::expected<void, std::string> RemoveTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw, and a path that does not exist counts as removed.
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(SysErrorText("unlinkat", path, ec.value()));
  return {};
}

std::expected<void, CopyError> CopyToFd(ByteReader& in, int outFd, const std::string& outName) {
  // A negative Fd means the reader is not backed by a file, so only the block loop applies.
  if (in.Fd() >= 0) {
    // Where the kernel will not copy, the reader goes on from the offset it stopped at.
    auto done = fs::KernelCopy(in.Fd(), outFd);
    if (!done) {
      return std::unexpected(CopyError{false, SysErrorText("write", outName, done.error().code)});
    }
    // A true result means the kernel copied everything; false falls through to the block loop.
    if (*done) return {};
  }
  std::vector<char> block(kFileCopyBlock);
  while (true) {
    auto got = in.Read(block.data(), block.size());
    // Read failures are flagged as the reading side; a zero-length read is the end of the stream.
    if (!got) return std::unexpected(CopyError{true, got.error()});
    if (*got == 0) return {};
    auto put = writeAll(outFd, block.data(), *got, outName);
    if (!put) return put;
  }
}

// With applyUmask the 0666 mode is narrowed by the process umask, for example to 0644 under umask
// 022.
std::expected<ReplacingFile, std::string> ReplacingFile::Create(std::string target) {
  // Mode as for any new file of the node; nothing has to survive a crash before the record does.
  auto file = fs::ReplacingFile::Create(
      std::move(target), fs::ReplaceOptions{.mode = 0666, .applyUmask = true, .durable = false});
  if (!file) return std::unexpected(SysErrorText("open", file.error().path, file.error().code));
  return ReplacingFile(std::move(*file));
}

std::expected<void, std::string> ReplacingFile::Commit() {
  auto committed = file_.Commit();
  if (committed) return {};
  const fs::Error& e = committed.error();
  // A failed rename names both the temporary path and the target, so the text reads as the rename
  // of one onto the other; other operations name only the target.
  const std::string path = e.op == "rename" ? e.path + " " + target() : target();
  return std::unexpected(SysErrorText(e.op, path, e.code));
}

}  // namespace orvalis::filestore
