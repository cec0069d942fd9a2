// The file parts of a multipart form: bytes held in memory (small ones in a string, larger ones
// in a mapping of their own), or spooled to a temporary file, and moved into place at the end.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs/fd.h"
#include "platform/fs/stale_temps.h"
#include "platform/http/detail/form_file.h"
#include "platform/http/detail/multipart_params.h"
#include "platform/http/multipart.h"
#include "platform/memory/large_buffers.h"

namespace platform::http {

namespace {

namespace fs = platform::fs;

// File parts up to this stay in an ordinary string; larger ones move to a mapping of their own.
constexpr std::size_t kMapFrom = 128 * 1024;

std::string writeFailure(const fs::Error& e) {
  return "failed to write temporary file: " + fs::ErrnoText(e.code);
}

// Fills a new file beside dest with `fill`, then renames it over dest. Owner-only permissions,
// as the spooled parts have.
template <class Fill>
std::expected<void, std::string> replaceAtomically(const std::filesystem::path& dest, Fill fill) {
  auto tmp = fs::ReplacingFile::Create(dest.string(),
                                       fs::ReplaceOptions{.mode = 0600, .durable = false});
  if (!tmp) {
    // With a bare file name as dest, the temporary goes in the current directory, and the message
    // names it as '.'.
    const std::filesystem::path dir = dest.has_parent_path() ? dest.parent_path() : ".";
    return std::unexpected("failed to create temporary file in " + dir.string() + ": " +
                           fs::ErrnoText(tmp.error().code));
  }
  if (auto filled = fill(*tmp); !filled) {
    return filled;
  }
  if (auto committed = tmp->Commit(); !committed) {
    // Commit names the step that failed. Only a failed rename is reported against dest; any other
    // step is reported as a write failure.
    if (committed.error().op == "rename") {
      return std::unexpected("rename " + dest.string() + ": " +
                             fs::ErrnoText(committed.error().code));
    }
    return std::unexpected(writeFailure(committed.error()));
  }
  return {};
}

}  // namespace

namespace detail {

std::expected<SpoolFile, std::string> spoolOf(std::string_view bytes,
                                              const std::filesystem::path& dir) {
  std::filesystem::path where = dir;
  // An empty dir means the system's temporary directory. If the system gives none, the part cannot
  // be spooled and the error goes back to the parser.
  if (where.empty()) {
    std::error_code ec;
    where = std::filesystem::temp_directory_path(ec);
    if (ec) {
      return std::unexpected("no temporary directory for multipart form: " + ec.message());
    }
  }
  auto spool = SpoolFile::Create(where, platform::fs::SpoolPrefix(kFormSpoolBase));
  if (!spool) {
    return spool;
  }
  // The bytes held so far go in first, so the file starts at the part's beginning. On a failed
  // write the local spool is destroyed, which unlinks the file.
  if (auto w = spool->Write(bytes); !w) {
    return std::unexpected(w.error());
  }
  return spool;
}

}  // namespace detail

// --- SpoolFile ---

std::expected<SpoolFile, std::string> SpoolFile::Create(const std::filesystem::path& dir,
                                                        std::string_view prefix) {
  // mkostemp fills in the six X's in place and creates the file, so `pattern` becomes the real
  // path. O_CLOEXEC keeps the descriptor out of child processes.
  std::string pattern = (dir / prefix).string() + "XXXXXX";
  fs::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) {
    return std::unexpected("failed to create temporary file in " + dir.string() + ": " +
                           fs::ErrnoText(errno));
  }
  return SpoolFile(std::move(fd), std::filesystem::path(pattern));
}

// The moved-from object keeps an empty path, so its destructor unlinks nothing.
SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    // The file this object held is closed and unlinked before it takes the other's.
    reset();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

SpoolFile::~SpoolFile() { reset(); }

// The path is cleared after the unlink, so a second reset, or the destructor after one, removes
// nothing.
void SpoolFile::reset() {
  fd_ = fs::UniqueFd();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

std::expected<void, std::string> SpoolFile::Write(std::string_view bytes) {
  if (!fd_) {
    return std::unexpected("temporary file is closed");
  }
  if (auto w = fs::WriteAll(fd_.get(), bytes); !w) {
    return std::unexpected(writeFailure(w.error()));
  }
  return {};
}

std::expected<void, std::string> SpoolFile::CloseWrite() {
  if (auto closed = fd_.Close(); !closed) {
    return std::unexpected(writeFailure(closed.error()));
  }
  return {};
}

// Forgets the file without unlinking it. MoveTo calls this after renaming the spool, when the old
// path no longer names the file.
void SpoolFile::Release() {
  fd_ = fs::UniqueFd();
  path_.clear();
}

// --- PartBuffer ---

namespace detail {

// The source string is cleared explicitly, because a moved-from std::string is left unspecified.
// Its map_ is nulled so that its Clear gives no mapping back.
PartBuffer::PartBuffer(PartBuffer&& other) noexcept
    : small_(std::move(other.small_)),
      map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {
  other.small_.clear();
}

PartBuffer& PartBuffer::operator=(PartBuffer&& other) noexcept {
  if (this != &other) {
    Clear();
    small_ = std::move(other.small_);
    other.small_.clear();
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

PartBuffer::~PartBuffer() { Clear(); }

std::string_view PartBuffer::View() const {
  return map_ != nullptr ? std::string_view(map_, size_) : std::string_view(small_);
}

// Bytes stay in the string while the total fits kMapFrom. For example, 100 KiB plus 40 KiB gives a
// need of 140 KiB, so a mapping of at least max(need, room) whole pages is taken. The 100 KiB are
// copied into it, the string is freed and the 40 KiB follow. Once mapped, the buffer never returns
// to the string.
std::expected<void, std::string> PartBuffer::Append(std::string_view bytes, std::uint64_t room) {
  const std::uint64_t need = Size() + bytes.size();
  if (map_ == nullptr && need <= kMapFrom) {
    small_.append(bytes);
    return {};
  }
  // mremap with MREMAP_MAYMOVE may move the mapping, so map_ is taken from its result. A pooled
  // mapping may be longer than asked for, and mapped_ records the length it actually has.
  if (need > mapped_) {
    std::size_t length = memory::WholePages(std::max(need, room));
    void* p = MAP_FAILED;
    if (map_ != nullptr) {
      p = ::mremap(map_, mapped_, length, MREMAP_MAYMOVE);
    } else if (auto mapped = memory::TakeOrMapNew(length)) {
      p = mapped->data;
      length = mapped->length;
    }
    if (p == MAP_FAILED) {
      return std::unexpected("no memory for a multipart file part: " + fs::ErrnoText(errno));
    }
    if (map_ == nullptr) {
      std::memcpy(p, small_.data(), small_.size());
      size_ = small_.size();
      // Swapping with an empty string frees small_'s capacity, which clear would keep.
      std::string().swap(small_);
    }
    map_ = static_cast<char*>(p);
    mapped_ = length;
  }
  std::memcpy(map_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

// Shrinks to whole pages of size_ in place (flags 0). If mremap fails, the larger mapping is kept
// and mapped_ still matches it.
void PartBuffer::Fit() {
  const std::size_t length = memory::WholePages(size_);
  if (map_ != nullptr && length < mapped_ && ::mremap(map_, mapped_, length, 0) != MAP_FAILED) {
    mapped_ = length;
  }
}

// A mapping goes back to the large-buffer pool through GiveMapping instead of being unmapped here.
void PartBuffer::Clear() {
  if (map_ != nullptr) {
    memory::GiveMapping({map_, mapped_});
    map_ = nullptr;
    size_ = 0;
    mapped_ = 0;
  }
  std::string().swap(small_);
}

}  // namespace detail

// --- FormFileReader ---

std::expected<std::size_t, std::string> FormFileReader::Read(char* buf, std::size_t n) {
  // Without a descriptor, the reader walks the in-memory bytes, and a count of 0 marks their end.
  if (!fd_) {
    const std::size_t count = std::min(n, bytes_.size());
    std::copy_n(bytes_.data(), count, buf);
    bytes_.remove_prefix(count);
    return count;
  }
  auto got = fs::ReadSome(fd_.get(), buf, n);
  if (!got) {
    return std::unexpected("read form file: " + fs::ErrnoText(got.error().code));
  }
  return *got;
}

// --- FormFile ---

FormFile::FormFile(std::string name, std::string filename,
                   std::vector<std::pair<std::string, std::string>> headers)
    : name_(std::move(name)), filename_(std::move(filename)), headers_(std::move(headers)) {}

// The first header whose name matches, ignoring case, wins. An absent header gives an empty view,
// the same as an empty value.
std::string_view FormFile::Header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (detail::equalsNoCase(n, name)) {
      return v;
    }
  }
  return {};
}

std::filesystem::path FormFile::SpoolPath() const {
  return spool_ ? spool_->Path() : std::filesystem::path();
}

// The in-memory reader views bytes_ without copying, so it must not be used after a MoveTo clears
// them. A spool is opened anew on each call, so each reader has its own offset.
std::expected<FormFileReader, std::string> FormFile::Open() const {
  if (moved_ || target_) {
    return std::unexpected("form file " + name_ + " was moved away");
  }
  if (!spool_) {
    return FormFileReader(bytes_.View());
  }
  auto fd = fs::Open(spool_->Path().string(), O_RDONLY);
  if (!fd) {
    return std::unexpected("open form file: " + fs::ErrnoText(fd.error().code));
  }
  return FormFileReader(std::move(*fd));
}

// A target that failed earlier reports its stored error instead of being asked.
std::expected<void, std::string> FormFile::Accept() {
  if (!target_) {
    return {};
  }
  if (!targetError_.empty()) {
    return std::unexpected(targetError_);
  }
  return target_->Accept();
}

std::expected<void, std::string> FormFile::MoveTo(const std::filesystem::path& dest) {
  if (moved_ || target_) {
    return std::unexpected("form file " + name_ + " was moved away");
  }
  // `done` starts as success, so the plain-rename branch, which sets nothing, counts as moved.
  std::expected<void, std::string> done;
  if (!spool_) {
    done = replaceAtomically(dest, [this](fs::ReplacingFile& out) -> std::expected<void, std::string> {
      if (auto w = out.Write(bytes_.View()); !w) {
        return std::unexpected(writeFailure(w.error()));
      }
      return {};
    });
    if (done) {
      // The bytes are dropped only once written, so a failed move leaves the file readable and the
      // move can be tried again.
      bytes_.Clear();
    }
  } else if (::rename(spool_->Path().c_str(), dest.c_str()) == 0) {
    // Release must come before reset, or the destructor would unlink the file that is now at dest.
    spool_->Release();
    spool_.reset();
  } else if (errno == EXDEV) {
    auto in = fs::Open(spool_->Path().string(), O_RDONLY);
    if (!in) {
      return std::unexpected("open form file: " + fs::ErrnoText(in.error().code));
    }
    done = replaceAtomically(dest, [&in, &dest](fs::ReplacingFile& out) -> std::expected<void, std::string> {
      if (auto copied = fs::CopyFd(in->get(), out.Fd()); !copied) {
        return std::unexpected("copy form file to " + dest.string() + ": " +
                               fs::ErrnoText(copied.error().code));
      }
      return {};
    });
    if (done) {
      // Here reset does unlink the spool, since its copy is already at dest.
      spool_.reset();
    }
  } else {
    return std::unexpected("rename form file to " + dest.string() + ": " + fs::ErrnoText(errno));
  }
  if (done) {
    moved_ = true;
  }
  return done;
}

}  // namespace platform::http
