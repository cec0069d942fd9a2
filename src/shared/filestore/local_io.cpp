// Descriptors, directories, block copies and replace-on-commit files for the local backend.
#include "shared/filestore/local_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "shared/filestore/sys_error.h"
#include "utils/utils.h"

namespace orvalis::filestore {
namespace {

constexpr std::size_t kKernelCopyChunk = 1u << 30;

std::expected<void, CopyError> writeAll(int fd, const char* data, std::size_t n,
                                        const std::string& name) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CopyError{false, SysErrorText("write", name, errno)});
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return {};
}

// Errors after which a kernel copy cannot work for this pair of descriptors at all (another
// file system on an old kernel, a pipe or socket as input, an O_APPEND output).
bool kernelCopyUnsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

// Moves bytes inside the kernel; false when the caller must fall back to read and write.
std::expected<bool, CopyError> kernelCopy(int inFd, int outFd, const std::string& outName) {
  bool copied = false;
  while (true) {
    const ssize_t n = ::copy_file_range(inFd, nullptr, outFd, nullptr, kKernelCopyChunk, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (!copied && kernelCopyUnsupported(errno)) return false;
    return std::unexpected(CopyError{false, SysErrorText("write", outName, errno)});
  }
}

std::string tempNameFor(const std::string& target) {
  return DirName(target) + "/." + BaseName(target) + "." + utils::NewID() + ".tmp";
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

std::expected<void, int> UniqueFd::Close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
  return {};
}

std::expected<UniqueFd, SysFailure> OpenFile(const std::string& path, int flags, mode_t mode) {
  while (true) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    const int err = errno;
    if (err != EINTR) return std::unexpected(SysFailure{err, SysErrorText("open", path, err)});
  }
}

std::expected<void, std::string> MakeDirs(const std::string& path, mode_t mode) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(SysErrorText("mkdir", prefix, errno));
    }
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(SysErrorText("mkdir", path, errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysErrorText("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SysErrorText("mkdir", path, ENOTDIR));
  return {};
}

std::expected<void, std::string> RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(SysErrorText("unlinkat", path, ec.value()));
  return {};
}

std::expected<void, CopyError> CopyToFd(ByteReader& in, int outFd, const std::string& outName) {
  if (in.Fd() >= 0) {
    auto done = kernelCopy(in.Fd(), outFd, outName);
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
  }
  std::vector<char> block(kFileCopyBlock);
  while (true) {
    auto got = in.Read(block.data(), block.size());
    if (!got) return std::unexpected(CopyError{true, got.error()});
    if (*got == 0) return {};
    auto put = writeAll(outFd, block.data(), *got, outName);
    if (!put) return put;
  }
}

std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

ReplacingFile::ReplacingFile(std::string target, UniqueFd fd, std::string tempName)
    : target_(std::move(target)), fd_(std::move(fd)), tempName_(std::move(tempName)) {}

ReplacingFile::ReplacingFile(ReplacingFile&& o) noexcept
    : target_(std::move(o.target_)), fd_(std::move(o.fd_)), tempName_(std::move(o.tempName_)) {
  o.tempName_.clear();
}

ReplacingFile::~ReplacingFile() {
  if (!tempName_.empty()) ::unlink(tempName_.c_str());
}

std::expected<ReplacingFile, std::string> ReplacingFile::Create(std::string target) {
  const std::string dir = DirName(target);
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) return ReplacingFile(std::move(target), UniqueFd(fd), "");
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(SysErrorText("open", target, errno));
  }
  std::string temp = tempNameFor(target);
  auto named = OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!named) return std::unexpected(named.error().text);
  return ReplacingFile(std::move(target), std::move(*named), std::move(temp));
}

std::expected<void, std::string> ReplacingFile::Commit() {
  if (tempName_.empty()) {
    // An unnamed file gets a name only now, for the instant before the rename.
    std::string temp = tempNameFor(target_);
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        ::linkat(fd_.get(), "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) != 0) {
      const int err = errno;
      return std::unexpected(SysErrorText("link", target_, err));
    }
    tempName_ = std::move(temp);
  }
  if (auto closed = fd_.Close(); !closed) {
    return std::unexpected(SysErrorText("close", target_, closed.error()));
  }
  if (::rename(tempName_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    return std::unexpected(SysErrorText("rename", tempName_ + " " + target_, err));
  }
  tempName_.clear();
  return {};
}

}  // namespace orvalis::filestore
