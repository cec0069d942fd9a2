/*
 * Writes files so that the target holds either its old content or the whole new one. ReplaceFile
 * resolves the target, and ReplacingFile::Create opens an unnamed file in its directory, or a
 * hidden temporary name claimed with O_EXCL. Commit then syncs it, names it, closes it and renames
 * it over the target. UniqueFd owns every descriptor, and Open, WriteAll, ReadSome and KernelCopy
 * retry EINTR, so callers see only real failures, as Error values that carry errno. Temporary and
 * spool names carry the writer's pid (spools also its host), which lets RemoveStaleTemps and
 * RemoveAbandonedSpools remove the files of writers that no longer run.
 */
#include "platform/fs/fd.h"
#include "platform/fs/stale_temps.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace platform::fs {
namespace {

// Large enough that a whole file usually moves in one call.
constexpr std::size_t kKernelCopyChunk = 1u << 30;
// The buffer for the user-space copy, allocated once per CopyFd call rather than once per block.
constexpr std::size_t kCopyBlock = 256 * 1024;
// Attempts run from 0 through kNameTries, so 101 names are tried before EEXIST is returned.
constexpr int kNameTries = 100;

// The default code reads errno where failure is called, so it must be called before anything else
// can change errno.
std::unexpected<Error> failure(std::string op, std::string path = {}, int code = errno) {
  return std::unexpected(Error{code, std::move(op), std::move(path)});
}

// Errors after which a kernel copy cannot work for this pair of descriptors at all.
bool kernelCopyRefused(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

std::string randomSuffix() {
  unsigned char bytes[8] = {};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked; the loop asks for the rest, retries interruptions
  // and stops on any other failure, leaving the remaining bytes zero.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // only a name: the pid and the address below still vary it
    }
    got += static_cast<std::size_t>(n);
  }
  // Each byte becomes two lowercase hex digits, so the eight bytes give 16 digits, then a dash and
  // the pid.
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out + "-" + std::to_string(::getpid());
}

// A hidden name beside target that nothing holds yet, for the moment before the rename.
std::string tempNameFor(const std::string& target) {
  // For target "/d/f" this gives "/d/.f.<16 hex digits>-<pid>.tmp", in the same directory, so the
  // later rename never crosses file systems.
  return DirName(target) + "/." + BaseName(target) + "." + randomSuffix() + ".tmp";
}

std::expected<std::pair<UniqueFd, std::string>, Error> openNamedTemp(const std::string& target,
                                                                     mode_t mode) {
  for (int i = 0;; ++i) {
    std::string temp = tempNameFor(target);
    // O_EXCL makes a name already held fail with EEXIST, the only error retried with a new name.
    auto fd = Open(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd) {
      return std::pair{std::move(*fd), std::move(temp)};
    }
    if (fd.error().code != EEXIST || i == kNameTries) {
      return std::unexpected(fd.error());
    }
  }
}

// Gives an unnamed file a fresh name in its directory.
std::expected<std::string, Error> linkUnnamed(int fd, const std::string& target) {
  // The /proc path with AT_SYMLINK_FOLLOW links the file the descriptor refers to; AT_EMPTY_PATH
  // on the descriptor itself is tried when that fails.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int i = 0;; ++i) {
    std::string temp = tempNameFor(target);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        ::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0) {
      return temp;
    }
    // When the first linkat fails, errno here is the second one's; only EEXIST, a name taken
    // meanwhile, earns another name.
    if (errno != EEXIST || i == kNameTries) {
      return failure("link", target);
    }
  }
}

// The file a write lands on: the end of a chain of symbolic links (a dangling one included),
// else the path itself.
std::string linkTarget(const std::string& path) {
  namespace stdfs = std::filesystem;
  std::string target = path;
  // A relative link is read against the link's directory: "/a/b" pointing to "c" becomes "/a/c".
  // After 40 hops the loop stops at whatever name it reached.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // symlink_status does not follow the link, and a missing path is not a symlink, so a dangling
    // chain stops at its missing end, where the write will create the file.
    if (!stdfs::is_symlink(stdfs::symlink_status(target, ec))) {
      break;
    }
    const stdfs::path link = stdfs::read_symlink(target, ec);
    if (ec) {
      break;
    }
    target = link.is_absolute() ? link.string() : DirName(target) + "/" + link.string();
  }
  return target;
}

// A directory refuses a new file with these: no permission, a read-only mount, or a full disk or
// quota.
bool noRoomForTemporary(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT;
}

std::expected<void, Error> rewriteInPlace(const std::string& target, std::string_view content,
                                          mode_t mode, bool durable) {
  // O_TRUNC empties the file before the write, so a failure or crash in between leaves it short.
  auto fd = Open(target, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  if (auto w = WriteAll(fd->get(), content); !w) {
    return std::unexpected(Error{w.error().code, "write", target});
  }
  if (durable && ::fsync(fd->get()) != 0) {
    return failure("sync", target);
  }
  if (auto closed = fd->Close(); !closed) {
    return failure("close", target, closed.error().code);
  }
  return {};
}

void takeOwner(int fd, const std::string& target) {
  struct stat st {};
  // The owner changes only when the existing file's owner or group differ from the process's
  // effective ones. A missing target leaves the file as created.
  if (::stat(target.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    (void)::fchown(fd, st.st_uid, st.st_gid);  // only where the process may: best effort
  }
}

mode_t modeFor(const std::string& target, const ReplaceOptions& options) {
  struct stat st {};
  if (options.keepMode && ::stat(target.c_str(), &st) == 0) {
    // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file-type bits
    // of st_mode.
    return st.st_mode & 07777;
  }
  return options.mode;
}

// A failed directory sync loses nothing already renamed: it is not reported.
void syncDirectory(const std::string& dir) {
  auto fd = Open(dir, O_RDONLY | O_DIRECTORY);
  if (fd) {
    ::fsync(fd->get());
  }
}

}  // namespace

std::string ErrnoText(int code) { return std::error_code(code, std::generic_category()).message(); }

bool MentionsNoSpace(std::string_view text) {
  // Error texts cross layers as strings here; the errno's own words are what they keep of it.
  auto holds = [text](int code) {
    // "No space left…" is found as written; after its first letter is lowered, a message such as
    // "write: no space left…" is found too.
    std::string words = ErrnoText(code);
    if (text.find(words) != std::string_view::npos) return true;
    if (!words.empty()) words[0] = static_cast<char>(std::tolower(words[0]));
    return text.find(words) != std::string_view::npos;
  };
  return holds(ENOSPC) || holds(EDQUOT);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-move would close the descriptor it then keeps.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) {
    ::close(release());
  }
}

std::expected<void, Error> UniqueFd::Close() {
  // The descriptor is given up before close runs, so the object holds -1 afterwards whatever close
  // reports, and the destructor never closes it again.
  const int fd = release();
  // After EINTR the descriptor is gone on Linux: closing again could hit another one.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return failure("close");
  }
  return {};
}

std::expected<UniqueFd, Error> Open(const std::string& path, int flags, mode_t mode) {
  while (true) {
    // O_CLOEXEC is always added so that no descriptor passes into a program started with exec.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) {
      return UniqueFd(fd);
    }
    if (errno != EINTR) {
      return failure("open", path);
    }
  }
}

std::expected<void, Error> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure("write");
    }
    // A short write only advances the view: 10 bytes with a first write of 6 leave 4 for the next
    // call.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, Error> ReadSome(int fd, char* buf, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return failure("read");
    }
  }
}

std::expected<bool, Error> KernelCopy(int in, int out) {
  while (true) {
    // Null offsets make the kernel use and advance both descriptors' own offsets, which is why a
    // refusal leaves them where the copy stopped. The chunk only bounds one call.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelCopyChunk, 0);
    if (n == 0) {
      return true;
    }
    if (n > 0 || errno == EINTR) {
      continue;
    }
    if (kernelCopyRefused(errno)) {
      return false;
    }
    return failure("write");
  }
}

std::expected<void, Error> CopyFd(int in, int out) {
  auto kernel = KernelCopy(in, out);
  if (!kernel) {
    return std::unexpected(kernel.error());
  }
  if (*kernel) {
    return {};
  }
  // The kernel refused, so the copy goes on in user space from the offsets it left.
  std::vector<char> block(kCopyBlock);
  while (true) {
    auto got = ReadSome(in, block.data(), block.size());
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      return {};
    }
    if (auto put = WriteAll(out, std::string_view(block.data(), *got)); !put) {
      return put;
    }
  }
}

ReplacingFile::ReplacingFile(std::string target, UniqueFd fd, std::string tempName, bool durable)
    : target_(std::move(target)),
      fd_(std::move(fd)),
      tempName_(std::move(tempName)),
      durable_(durable) {}

ReplacingFile::ReplacingFile(ReplacingFile&& o) noexcept
    : target_(std::move(o.target_)),
      fd_(std::move(o.fd_)),
      tempName_(std::move(o.tempName_)),
      durable_(o.durable_) {
  // Only one object may unlink the temporary, so the moved-from one forgets its name.
  o.tempName_.clear();
}

ReplacingFile::~ReplacingFile() {
  // A named temporary left uncommitted is unlinked. An unnamed O_TMPFILE file has no name, and fd_
  // closes it.
  if (!tempName_.empty()) {
    ::unlink(tempName_.c_str());
  }
}

std::expected<ReplacingFile, Error> ReplacingFile::Create(std::string target,
                                                          ReplaceOptions options) {
  const mode_t mode = modeFor(target, options);
  // The O_TMPFILE file gets a name only in Commit, so a crash before then leaves no file behind.
  UniqueFd fd(::open(DirName(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  std::string temp;
  if (!fd) {
    // These errors mean the kernel or file system lacks O_TMPFILE, so a named temporary is used
    // instead. Others, such as EACCES, are returned.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return failure("open", target);
    }
    auto named = openNamedTemp(target, mode);
    if (!named) {
      return std::unexpected(named.error());
    }
    fd = std::move(named->first);
    temp = std::move(named->second);
  }
  // The object exists before fchmod, so if fchmod fails its destructor removes a named temporary.
  ReplacingFile file(std::move(target), std::move(fd), std::move(temp), options.durable);
  // open's mode is narrowed by the umask, and fchmod sets it exactly: 0644 under umask 077 would
  // otherwise be 0600.
  if (!options.applyUmask && ::fchmod(file.Fd(), mode) != 0) {
    return failure("chmod", file.target_);
  }
  return file;
}

std::expected<void, Error> ReplacingFile::Commit() {
  // The data reaches disk before the file takes the target's name, so the target never names
  // content that is not yet there.
  if (durable_ && ::fsync(fd_.get()) != 0) {
    return failure("sync", target_);
  }
  if (tempName_.empty()) {
    // An unnamed file gets a name only now, for the instant before the rename.
    auto named = linkUnnamed(fd_.get(), target_);
    if (!named) {
      return std::unexpected(named.error());
    }
    tempName_ = std::move(*named);
  }
  // Closing before the rename means an error close reports leaves the old target untouched.
  if (auto closed = fd_.Close(); !closed) {
    return failure("close", target_, closed.error().code);
  }
  // On failure tempName_ stays set, and the destructor removes the temporary.
  if (::rename(tempName_.c_str(), target_.c_str()) != 0) {
    return failure("rename", tempName_);
  }
  // Cleared so that the destructor does not unlink a name that no longer belongs to this file.
  tempName_.clear();
  if (durable_) {
    // The rename is recorded in the directory, so the directory is what gets synced.
    syncDirectory(DirName(target_));
  }
  return {};
}

std::expected<void, Error> ReplaceFile(const std::string& requested, std::string_view content,
                                       ReplaceOptions options) {
  // Resolving first puts the temporary beside the real file, so the rename replaces that file and
  // not the link.
  const std::string target = options.followLinks ? linkTarget(requested) : requested;
  auto file = ReplacingFile::Create(target, options);
  if (!file) {
    // Only Create's failures fall back; errors after the temporary exists are returned.
    if (options.rewriteInPlaceWhenNoRoom && noRoomForTemporary(file.error().code)) {
      return rewriteInPlace(target, content, modeFor(target, options), options.durable);
    }
    return std::unexpected(file.error());
  }
  if (options.keepOwner) {
    takeOwner(file->Fd(), target);
  }
  if (auto w = file->Write(content); !w) {
    // WriteAll knows no path, so the error keeps its errno and is given the target.
    return std::unexpected(Error{w.error().code, "write", target});
  }
  return file->Commit();
}

namespace {

// The writer's pid of a name tempNameFor made, or 0 for any other name.
pid_t tempWriter(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kHexDigits = 32;
  // Accepted shape: ".<anything>.<32 hex digits>-<digits>.tmp". For ".f.<32 hex>-1234.tmp", ".tmp"
  // is cut, the 32 characters before the last dash must be hex with a dot before them, and 1234 is
  // returned.
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) {
    return 0;
  }
  name.remove_suffix(kSuffix.size());
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || dash < kHexDigits + 1 ||
      name[dash - kHexDigits - 1] != '.') {
    return 0;
  }
  for (const char c : name.substr(dash - kHexDigits, kHexDigits)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
  }
  pid_t pid = 0;
  for (const char c : name.substr(dash + 1)) {
    // The bound is checked before multiplying, so pid stays within int; an empty digit run returns
    // 0.
    if (c < '0' || c > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool runs(pid_t pid) {
  // Our own pid is a predecessor's that ran under the same number (a container's pid 1).
  return pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

std::vector<std::string> RemoveStaleTemps(const std::string& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  // With an error_code, an unreadable directory gives an empty range instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const pid_t writer = tempWriter(name);
    if (writer <= 0 || runs(writer) || !entry.is_regular_file(ec)) {
      continue;
    }
    if (::unlink(entry.path().c_str()) == 0) {
      removed.push_back(name);
    }
  }
  return removed;
}

namespace {

std::string hostName() {
  char buf[256] = {};
  // The zeroed buffer and the one byte held back keep the name terminated even when gethostname
  // truncates it.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  std::string host(buf);
  // The name becomes part of a file name: keep it to one plain segment.
  for (char& c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  }
  return host.empty() ? "unknown" : host;
}

const std::string& thisHost() {
  // Computed at the first call, so names made and names checked use the same host text.
  static const std::string host = hostName();
  return host;
}

// The writer of a spool file named "<base><pid>@<host>-...": its pid, when it ran on this host.
pid_t spoolWriterHere(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return 0;
  name.remove_prefix(base.size());
  const auto at = name.find('@');
  // The pid takes 1 to 9 digits. With base "ovform-", "ovform-123@web1-x" gives 123 on host web1
  // but 0 on host web, because the host must be followed by '-'.
  if (at == std::string_view::npos || at == 0 || at > 9) return 0;
  pid_t pid = 0;
  for (const char c : name.substr(0, at)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  const std::string_view rest = name.substr(at + 1);
  const std::string& host = thisHost();
  if (!rest.starts_with(host) || rest.size() <= host.size() || rest[host.size()] != '-') return 0;
  return pid;
}

}  // namespace

std::string SpoolPrefix(std::string_view base) {
  return std::string(base) + std::to_string(::getpid()) + "@" + thisHost() + "-";
}

std::size_t RemoveAbandonedSpools(const std::string& dir, std::string_view base,
                                  std::chrono::seconds age) {
  std::size_t removed = 0;
  std::error_code ec;
  // A file last written more than `age` ago counts as old, whoever wrote it.
  const auto oldest = std::filesystem::file_time_type::clock::now() - age;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(base) || !entry.is_regular_file(ec)) continue;
    const pid_t writer = spoolWriterHere(name, base);
    // A writer counts as gone only when the name shows one on this host, it is not this process,
    // and it no longer runs. A name from another host gives 0 and can go only by age.
    const bool writerGone = writer > 0 && writer != ::getpid() && !runs(writer);
    const auto written = entry.last_write_time(ec);
    // A failed time lookup leaves ec set, and the file then does not count as old.
    const bool old = !ec && written < oldest;
    if ((writerGone || old) && ::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  // "a/b" gives "b", "b" gives "b", "a/" gives an empty string.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  const auto slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/", "b" gives ".".
  if (slash == std::string_view::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return std::string(path.substr(0, slash));
}

std::optional<std::string> MakePrivateDirs(const std::string& dir) {
  std::filesystem::path built;
  // Components are joined one at a time, so each parent exists before its child. The root and the
  // empty component of a trailing slash are skipped.
  for (const auto& part : std::filesystem::path(dir)) {
    built /= part;
    if (part.empty() || part == built.root_path()) continue;
    // mkdir's mode is narrowed by the umask, so chmod sets 0700 exactly. Only directories created
    // here are changed.
    if (::mkdir(built.c_str(), 0700) == 0) {
      ::chmod(built.c_str(), 0700);
    } else if (errno != EEXIST) {
      return "could not create " + built.string() + ": " + ErrnoText(errno);
    }
  }
  std::error_code ec;
  // mkdir also reports EEXIST for a file that is not a directory, which this check catches.
  if (!std::filesystem::is_directory(dir, ec)) return "could not create " + dir;
  return std::nullopt;
}

}  // namespace platform::fs
