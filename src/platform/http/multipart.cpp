#include "platform/http/multipart.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform::http {

namespace {

using detail::DelimiterTail;

constexpr std::size_t kMaxBoundary = 70;
// Blanks allowed between a boundary and its line end; more is no delimiter line.
constexpr std::size_t kMaxPadding = 64;
// Bytes added to the parser's buffer at a time while it holds leftovers, so a large piece fed
// at once is never copied whole.
constexpr std::size_t kStitchBlock = 64 * 1024;
constexpr std::size_t kCopyBlock = 256 * 1024;
// File parts up to this stay in an ordinary string; larger ones move to a mapping of their own.
constexpr std::size_t kMapFrom = 128 * 1024;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || u <= 0x20 || u == 0x7f) {
    return false;
  }
  constexpr std::string_view separators = "\"(),/:;<=>?@[\\]{}";
  return separators.find(c) == std::string_view::npos;
}

std::size_t findBytes(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (from > hay.size() || hay.size() - from < needle.size()) {
    return std::string_view::npos;
  }
  const void* hit = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  if (hit == nullptr) {
    return std::string_view::npos;
  }
  return static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
}

// Where the longest end of buf that could begin `needle` starts (buf.size() when none does),
// so that a delimiter split between two pieces is still found.
std::size_t partialMatchStart(std::string_view buf, std::string_view needle) {
  const std::size_t from = buf.size() >= needle.size() ? buf.size() - needle.size() + 1 : 0;
  for (std::size_t i = from; i < buf.size(); ++i) {
    if (buf[i] == needle.front() && needle.starts_with(buf.substr(i))) {
      return i;
    }
  }
  return buf.size();
}

// --- header parameters (Content-Type, Content-Disposition) ---

struct ParamList {
  std::string type;                                         // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case

  const std::string* find(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) {
        return &v;
      }
    }
    return nullptr;
  }
};

// A quoted string from its opening quote; a backslash escapes only a quote or a backslash, so
// Windows paths that some browsers send keep theirs.
std::expected<std::string, std::string> readQuoted(std::string_view s, std::size_t& i) {
  std::string out;
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      ++i;
    }
    out.push_back(s[i]);
  }
  return std::unexpected("unterminated quoted string");
}

// "type; name=value; name="quoted value"". Parameters without a value are passed over.
std::expected<ParamList, std::string> parseParams(std::string_view header) {
  ParamList out;
  std::size_t i = header.find(';');
  for (const char c : trimBlanks(header.substr(0, i))) {
    out.type.push_back(lowerAscii(c));
  }
  while (i < header.size()) {
    ++i;  // the ';'
    const std::size_t nameEnd = std::min(header.find_first_of("=;", i), header.size());
    const std::string_view name = trimBlanks(header.substr(i, nameEnd - i));
    i = nameEnd;
    if (i == header.size() || header[i] == ';') {
      continue;
    }
    ++i;  // the '='
    while (i < header.size() && isBlank(header[i])) {
      ++i;
    }
    std::string value;
    if (i < header.size() && header[i] == '"') {
      auto quoted = readQuoted(header, i);
      if (!quoted) {
        return std::unexpected(quoted.error());
      }
      value = std::move(*quoted);
      while (i < header.size() && isBlank(header[i])) {
        ++i;
      }
      if (i < header.size() && header[i] != ';') {
        return std::unexpected("unexpected text after a quoted parameter");
      }
    } else {
      const std::size_t end = std::min(header.find(';', i), header.size());
      value = std::string(trimBlanks(header.substr(i, end - i)));
      i = end;
    }
    std::string lowered;
    for (const char c : name) {
      lowered.push_back(lowerAscii(c));
    }
    if (!lowered.empty() && out.find(lowered) == nullptr) {
      out.params.emplace_back(std::move(lowered), std::move(value));
    }
  }
  return out;
}

// Browsers write a quote, CR and LF in names and file names as %22, %0D and %0A; every other
// percent sign is literal (they do not escape it), so only these three are decoded.
std::string decodeBrowserEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const std::string_view code = s.substr(i + 1, 2);
      if (code == "22") {
        out.push_back('"');
        i += 2;
        continue;
      }
      if (equalsNoCase(code, "0d")) {
        out.push_back('\r');
        i += 2;
        continue;
      }
      if (equalsNoCase(code, "0a")) {
        out.push_back('\n');
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The last path element of a file name sent with its directory ("C:\a\b.txt" gives "b.txt").
std::string baseName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
    name.remove_suffix(1);
  }
  const std::size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// --- delimiter lines ---

// Reads what follows a boundary: "--" closes the body; optional blanks then CRLF start a part;
// any other character right after it means the text only began like the boundary.
DelimiterTail classifyTail(std::string_view s) {
  using Kind = DelimiterTail::Kind;
  if (s.empty()) {
    return {Kind::NeedMore};
  }
  if (s[0] == '-') {
    if (s.size() < 2) {
      return {Kind::NeedMore};
    }
    return {s[1] == '-' ? Kind::Close : Kind::NotDelimiter, 2};
  }
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i]) && i <= kMaxPadding) {
    ++i;
  }
  if (i > kMaxPadding) {
    return {Kind::Malformed};
  }
  if (i == s.size()) {
    return {Kind::NeedMore};
  }
  if (s[i] == '\r') {
    if (i + 1 == s.size()) {
      return {Kind::NeedMore};
    }
    return s[i + 1] == '\n' ? DelimiterTail{Kind::NextPart, i + 2} : DelimiterTail{Kind::Malformed};
  }
  return {i == 0 ? Kind::NotDelimiter : Kind::Malformed};
}

// --- files ---

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

std::expected<void, std::string> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errnoText(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies the whole of in to out, inside the kernel where the file systems allow it.
std::expected<void, std::string> copyFile(int in, int out) {
  loff_t inOff = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, &inOff, out, nullptr, 16 * kCopyBlock, 0);
    if (n == 0) {
      return {};
    }
    if (n > 0 || errno == EINTR) {
      continue;
    }
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return std::unexpected(errnoText(errno));
    }
    break;  // not between these file systems: copy through user space from where it stopped
  }
  std::string block(kCopyBlock, '\0');
  for (;;) {
    const ssize_t n = ::pread(in, block.data(), block.size(), inOff);
    if (n == 0) {
      return {};
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errnoText(errno));
    }
    inOff += n;
    if (auto w = writeAll(out, std::string_view(block.data(), static_cast<std::size_t>(n))); !w) {
      return w;
    }
  }
}

// A new temporary file for a file part in dir (empty: the system's), holding bytes so far.
std::expected<SpoolFile, std::string> spoolOf(std::string_view bytes,
                                              const std::filesystem::path& dir) {
  std::filesystem::path where = dir;
  if (where.empty()) {
    std::error_code ec;
    where = std::filesystem::temp_directory_path(ec);
    if (ec) {
      return std::unexpected("no temporary directory for multipart form: " + ec.message());
    }
  }
  auto spool = SpoolFile::Create(where, "ovform-");
  if (!spool) {
    return spool;
  }
  if (auto w = spool->Write(bytes); !w) {
    return std::unexpected(w.error());
  }
  return spool;
}

// Why a form measured as `used` is refused by the limits other than memory, if it is; the same
// texts the parser gives.
std::optional<std::string> refusedBy(const MultipartUsage& used, const MultipartLimits& limits) {
  if (used.Parts > limits.MaxParts) {
    return "multipart form has too many parts";
  }
  if (used.LargestHeaderBlock > limits.MaxHeaderBytes) {
    return "multipart part header block too large";
  }
  if (used.TextBytes > limits.ValueLimit) {
    return "multipart form values too large";
  }
  return std::nullopt;
}

// Fills a new temporary file beside dest with `fill`, then renames it over dest.
template <class Fill>
std::expected<void, std::string> replaceAtomically(const std::filesystem::path& dest, Fill fill) {
  const std::filesystem::path dir = dest.has_parent_path() ? dest.parent_path() : ".";
  auto tmp = SpoolFile::Create(dir, "." + dest.filename().string() + ".");
  if (!tmp) {
    return std::unexpected(tmp.error());
  }
  if (auto filled = fill(*tmp); !filled) {
    return filled;
  }
  if (auto closed = tmp->CloseWrite(); !closed) {
    return closed;
  }
  if (::rename(tmp->Path().c_str(), dest.c_str()) != 0) {
    return std::unexpected("rename " + dest.string() + ": " + errnoText(errno));
  }
  tmp->Release();
  return {};
}

}  // namespace

// --- SpoolFile ---

std::expected<SpoolFile, std::string> SpoolFile::Create(const std::filesystem::path& dir,
                                                        std::string_view prefix) {
  std::string pattern = (dir / prefix).string() + "XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("failed to create temporary file in " + dir.string() + ": " +
                           errnoText(errno));
  }
  return SpoolFile(fd, std::filesystem::path(pattern));
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

SpoolFile::~SpoolFile() { reset(); }

void SpoolFile::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

std::expected<void, std::string> SpoolFile::Write(std::string_view bytes) {
  if (fd_ < 0) {
    return std::unexpected("temporary file is closed");
  }
  if (auto w = writeAll(fd_, bytes); !w) {
    return std::unexpected("failed to write temporary file: " + w.error());
  }
  return {};
}

std::expected<void, std::string> SpoolFile::CloseWrite() {
  if (fd_ < 0) {
    return {};
  }
  // A failed close can be the first report of a failed write (NFS, quotas).
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) {
    return std::unexpected("failed to write temporary file: " + errnoText(errno));
  }
  return {};
}

void SpoolFile::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  path_.clear();
}

// --- PartBuffer ---

namespace detail {

namespace {

std::size_t pageRound(std::uint64_t n) {
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return static_cast<std::size_t>((n + page - 1) / page * page);
}

}  // namespace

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

std::expected<void, std::string> PartBuffer::Append(std::string_view bytes, std::uint64_t room) {
  const std::uint64_t need = Size() + bytes.size();
  if (map_ == nullptr && need <= kMapFrom) {
    small_.append(bytes);
    return {};
  }
  if (need > mapped_) {
    // Only address space: pages are taken as they are written.
    const std::size_t length = pageRound(std::max(need, room));
    void* p = map_ == nullptr ? ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                              : ::mremap(map_, mapped_, length, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
      return std::unexpected("no memory for a multipart file part: " + errnoText(errno));
    }
    if (map_ == nullptr) {
      ::madvise(p, length, MADV_HUGEPAGE);
      std::memcpy(p, small_.data(), small_.size());
      size_ = small_.size();
      std::string().swap(small_);
    }
    map_ = static_cast<char*>(p);
    mapped_ = length;
  }
  std::memcpy(map_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

void PartBuffer::Fit() {
  const std::size_t length = pageRound(size_);
  if (map_ != nullptr && length < mapped_ && ::mremap(map_, mapped_, length, 0) != MAP_FAILED) {
    mapped_ = length;
  }
}

void PartBuffer::Clear() {
  if (map_ != nullptr) {
    ::munmap(map_, mapped_);
    map_ = nullptr;
    size_ = 0;
    mapped_ = 0;
  }
  std::string().swap(small_);
}

}  // namespace detail

// --- FormFileReader ---

FormFileReader::FormFileReader(FormFileReader&& other) noexcept
    : bytes_(std::exchange(other.bytes_, {})), fd_(std::exchange(other.fd_, -1)) {}

FormFileReader& FormFileReader::operator=(FormFileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    bytes_ = std::exchange(other.bytes_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FormFileReader::~FormFileReader() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<std::size_t, std::string> FormFileReader::Read(char* buf, std::size_t n) {
  if (fd_ < 0) {
    const std::size_t count = std::min(n, bytes_.size());
    std::copy_n(bytes_.data(), count, buf);
    bytes_.remove_prefix(count);
    return count;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return std::unexpected("read form file: " + errnoText(errno));
    }
  }
}

// --- FormFile ---

FormFile::FormFile(std::string name, std::string filename,
                   std::vector<std::pair<std::string, std::string>> headers)
    : name_(std::move(name)), filename_(std::move(filename)), headers_(std::move(headers)) {}

std::string_view FormFile::Header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (equalsNoCase(n, name)) {
      return v;
    }
  }
  return {};
}

std::filesystem::path FormFile::SpoolPath() const {
  return spool_ ? spool_->Path() : std::filesystem::path();
}

std::expected<FormFileReader, std::string> FormFile::Open() const {
  if (moved_) {
    return std::unexpected("form file " + name_ + " was moved away");
  }
  if (!spool_) {
    return FormFileReader(bytes_.View());
  }
  const int fd = ::open(spool_->Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("open form file: " + errnoText(errno));
  }
  return FormFileReader(fd);
}

std::expected<void, std::string> FormFile::MoveTo(const std::filesystem::path& dest) {
  if (moved_) {
    return std::unexpected("form file " + name_ + " was moved away");
  }
  std::expected<void, std::string> done;
  if (!spool_) {
    done = replaceAtomically(dest, [this](SpoolFile& out) { return out.Write(bytes_.View()); });
    if (done) {
      bytes_.Clear();
    }
  } else if (::rename(spool_->Path().c_str(), dest.c_str()) == 0) {
    spool_->Release();
    spool_.reset();
  } else if (errno == EXDEV) {
    const int in = ::open(spool_->Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      return std::unexpected("open form file: " + errnoText(errno));
    }
    FdCloser closeIn{in};
    done = replaceAtomically(dest, [in, &dest](SpoolFile& out) -> std::expected<void, std::string> {
      if (auto copied = copyFile(in, out.Fd()); !copied) {
        return std::unexpected("copy form file to " + dest.string() + ": " + copied.error());
      }
      return {};
    });
    if (done) {
      spool_.reset();
    }
  } else {
    return std::unexpected("rename form file to " + dest.string() + ": " + errnoText(errno));
  }
  if (done) {
    moved_ = true;
  }
  return done;
}

// --- MultipartForm ---

std::string_view MultipartForm::Value(std::string_view name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) {
      return v;
    }
  }
  return {};
}

bool MultipartForm::HasValue(std::string_view name) const {
  return std::any_of(values_.begin(), values_.end(),
                     [&](const Field& f) { return f.first == name; });
}

std::vector<std::string_view> MultipartForm::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : values_) {
    if (n == name) {
      out.emplace_back(v);
    }
  }
  return out;
}

const FormFile* MultipartForm::File(std::string_view name) const {
  for (const auto& f : files_) {
    if (f.Name() == name) {
      return &f;
    }
  }
  return nullptr;
}

FormFile* MultipartForm::File(std::string_view name) {
  return const_cast<FormFile*>(std::as_const(*this).File(name));
}

std::vector<const FormFile*> MultipartForm::Files(std::string_view name) const {
  std::vector<const FormFile*> out;
  for (const auto& f : files_) {
    if (f.Name() == name) {
      out.push_back(&f);
    }
  }
  return out;
}

std::uint64_t MultipartForm::FileMemoryBytes() const {
  std::uint64_t total = 0;
  for (const auto& f : files_) {
    total += f.Bytes().size();
  }
  return total;
}

// --- MultipartParser ---

MultipartParser::MultipartParser(std::string_view boundary, MultipartLimits limits)
    : dashBoundary_("--" + std::string(boundary)),
      delimiter_("\r\n" + dashBoundary_),
      lineDelimiter_("\n" + dashBoundary_),
      limits_(std::move(limits)) {}

std::expected<MultipartParser, std::string> MultipartParser::ForContentType(
    std::string_view contentType, MultipartLimits limits) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) {
    return std::unexpected(boundary.error());
  }
  return MultipartParser(*boundary, std::move(limits));
}

std::expected<void, std::string> MultipartParser::Feed(std::string_view bytes) {
  if (state_ == State::Finished) {
    return std::unexpected("multipart body fed after its end");
  }
  while (!bytes.empty() && state_ != State::Failed) {
    if (pending_.empty()) {
      const std::size_t used = run(bytes);
      if (state_ != State::Failed) {
        pending_.assign(bytes.substr(used));
      }
      bytes = {};
    } else {
      const std::size_t take = std::min(bytes.size(), kStitchBlock + limits_.MaxHeaderBytes);
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      const std::size_t used = run(pending_);
      pending_.erase(0, used);
    }
    trackBuffer();
  }
  if (state_ == State::Failed) {
    return std::unexpected(error_);
  }
  return {};
}

std::expected<MultipartForm, std::string> MultipartParser::Finish() {
  switch (state_) {
    case State::Failed:
      return std::unexpected(error_);
    case State::Finished:
      return std::unexpected("multipart form already taken");
    case State::Preamble:
      fail("multipart body has no boundary delimiter");
      return std::unexpected(error_);
    case State::Headers:
    case State::Content:
      fail("multipart body ends before the closing boundary");
      return std::unexpected(error_);
    case State::Epilogue:
      break;
  }
  state_ = State::Finished;
  pending_.clear();
  return std::move(form_);
}

std::size_t MultipartParser::run(std::string_view buf) {
  std::size_t pos = 0;
  while (state_ != State::Failed) {
    const Step s = step(buf.substr(pos));
    pos += s.used;
    if (s.needMore) {
      break;
    }
  }
  return pos;
}

MultipartParser::Step MultipartParser::step(std::string_view buf) {
  switch (state_) {
    case State::Preamble:
      return preamble(buf);
    case State::Headers:
      return headers(buf);
    case State::Content:
      return content(buf);
    case State::Epilogue:
      return {buf.size(), true};  // whatever follows the close delimiter is ignored
    case State::Finished:
    case State::Failed:
      break;
  }
  return {0, true};
}

// The first delimiter may open the body or start any line of the preamble.
MultipartParser::Step MultipartParser::preamble(std::string_view buf) {
  std::size_t at = std::string_view::npos;
  if (lineStart_) {
    if (buf.size() < dashBoundary_.size() && std::string_view(dashBoundary_).starts_with(buf)) {
      return {0, true};
    }
    if (buf.starts_with(dashBoundary_)) {
      at = 0;
    }
  }
  if (at == std::string_view::npos) {
    const std::size_t hit = findBytes(buf, lineDelimiter_);
    if (hit == std::string_view::npos) {
      lineStart_ = false;
      return {partialMatchStart(buf, lineDelimiter_), true};
    }
    at = hit + 1;
  }
  const DelimiterTail tail = classifyTail(buf.substr(at + dashBoundary_.size()));
  switch (tail.kind) {
    case DelimiterTail::Kind::NeedMore:
      lineStart_ = true;
      return {at, true};
    case DelimiterTail::Kind::NextPart:
      state_ = State::Headers;
      return {at + dashBoundary_.size() + tail.length, false};
    case DelimiterTail::Kind::Close:
      state_ = State::Epilogue;
      return {buf.size(), true};
    case DelimiterTail::Kind::NotDelimiter:
    case DelimiterTail::Kind::Malformed:
      break;  // a preamble line that only looks like a delimiter
  }
  lineStart_ = false;
  return {at + 1, false};
}

MultipartParser::Step MultipartParser::headers(std::string_view buf) {
  if (buf.starts_with("\r\n")) {  // a part without headers
    startPart({});
    return {2, false};
  }
  const std::size_t end = findBytes(buf, "\r\n\r\n", headerScanFrom_);
  const std::size_t blockSize = end == std::string_view::npos ? buf.size() : end + 4;
  if (blockSize > limits_.MaxHeaderBytes) {
    fail("multipart part header block too large");
    return {0, true};
  }
  if (end == std::string_view::npos) {
    headerScanFrom_ = buf.size() >= 3 ? buf.size() - 3 : 0;
    return {0, true};
  }
  headerScanFrom_ = 0;
  usage_.LargestHeaderBlock = std::max(usage_.LargestHeaderBlock, blockSize);
  startPart(buf.substr(0, end + 2));
  return {end + 4, false};
}

MultipartParser::Step MultipartParser::content(std::string_view buf) {
  if (partStart_) {
    // Some writers leave out the line end before the boundary of an empty part.
    if (buf.size() < dashBoundary_.size() && std::string_view(dashBoundary_).starts_with(buf)) {
      return {0, true};
    }
    if (buf.starts_with(dashBoundary_)) {
      const DelimiterTail tail = classifyTail(buf.substr(dashBoundary_.size()));
      if (auto done = endAtDelimiter(buf, 0, dashBoundary_.size(), tail)) {
        return *done;
      }
    }
    partStart_ = false;
  }
  // Words that only start like the boundary stay in the content, found in one pass so the
  // content goes out in one piece.
  for (std::size_t from = 0;;) {
    const std::size_t hit = findBytes(buf, delimiter_, from);
    if (hit == std::string_view::npos) {
      const std::size_t keep = std::max(from, partialMatchStart(buf, delimiter_));
      emit(buf.substr(0, keep));
      return {keep, true};
    }
    const DelimiterTail tail = classifyTail(buf.substr(hit + delimiter_.size()));
    if (auto done = endAtDelimiter(buf, hit, delimiter_.size(), tail)) {
      return *done;
    }
    from = hit + 1;
  }
}

// What a delimiter found at `at` in the content does: nothing when it was none (nullopt), else
// the step that ends the part, waits for the rest of the line, or fails.
std::optional<MultipartParser::Step> MultipartParser::endAtDelimiter(std::string_view buf,
                                                                     std::size_t at,
                                                                     std::size_t length,
                                                                     DelimiterTail tail) {
  switch (tail.kind) {
    case DelimiterTail::Kind::NotDelimiter:
      return std::nullopt;
    case DelimiterTail::Kind::NeedMore:
      emit(buf.substr(0, at));
      return Step{at, true};
    case DelimiterTail::Kind::NextPart:
    case DelimiterTail::Kind::Close:
      emit(buf.substr(0, at));
      endPart();
      if (state_ == State::Failed) {
        return Step{0, true};
      }
      if (tail.kind == DelimiterTail::Kind::Close) {
        state_ = State::Epilogue;
        return Step{buf.size(), true};
      }
      state_ = State::Headers;
      return Step{at + length + tail.length, false};
    case DelimiterTail::Kind::Malformed:
      break;
  }
  fail("malformed multipart boundary line");
  return Step{0, true};
}

// Reads one part's header block (each line ending in CRLF) and opens the part it announces.
void MultipartParser::startPart(std::string_view block) {
  if (++usage_.Parts > limits_.MaxParts) {
    return fail("multipart form has too many parts");
  }
  usage_.TextBytes += block.size();
  if (usage_.TextBytes > limits_.ValueLimit) {
    return fail("multipart form values too large");
  }
  std::vector<std::pair<std::string, std::string>> fields;
  while (!block.empty()) {
    const std::size_t eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos) {
      return fail("malformed multipart part header");
    }
    if (isBlank(line.front())) {  // a folded continuation line
      if (fields.empty()) {
        return fail("malformed multipart part header");
      }
      fields.back().second += " ";
      fields.back().second += trimBlanks(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return fail("malformed multipart part header");
    }
    fields.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
  }

  part_ = PartKind::Skipped;
  state_ = State::Content;
  partStart_ = true;
  const auto disposition = std::find_if(fields.begin(), fields.end(), [](const auto& f) {
    return equalsNoCase(f.first, "Content-Disposition");
  });
  if (disposition == fields.end()) {
    return;  // not a form field: read over it
  }
  auto params = parseParams(disposition->second);
  if (!params) {
    return fail("malformed multipart Content-Disposition: " + params.error());
  }
  const std::string* name = params->find("name");
  if (params->type != "form-data" || name == nullptr || name->empty()) {
    return;
  }
  const std::string* filename = params->find("filename");
  std::string decodedFilename = filename ? decodeBrowserEscapes(*filename) : std::string();
  if (decodedFilename.empty()) {
    // Also what a browser sends for a file input left empty: a text field, as elsewhere.
    form_.values_.emplace_back(decodeBrowserEscapes(*name), std::string());
    part_ = PartKind::Value;
    return;
  }
  form_.files_.emplace_back(decodeBrowserEscapes(*name), baseName(decodedFilename),
                            std::move(fields));
  part_ = PartKind::File;
}

void MultipartParser::emit(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  switch (part_) {
    case PartKind::Skipped:
      return;
    case PartKind::Value:
      usage_.TextBytes += bytes.size();
      if (usage_.TextBytes > limits_.ValueLimit) {
        return fail("multipart form values too large");
      }
      form_.values_.back().second.append(bytes);
      return;
    case PartKind::File:
      return appendFile(form_.files_.back(), bytes);
  }
}

void MultipartParser::appendFile(FormFile& file, std::string_view bytes) {
  file.size_ += bytes.size();
  if (!file.spool_ && usage_.FileMemoryBytes + bytes.size() > limits_.MemoryLimit) {
    spill(file);
    if (state_ == State::Failed) {
      return;  // the form and this part are gone
    }
  }
  if (file.spool_) {
    if (auto w = file.spool_->Write(bytes); !w) {
      return fail(w.error());
    }
    usage_.SpooledBytes += bytes.size();
    return;
  }
  // The most the part may ever hold in memory, so what is reserved stays within the limit too.
  const std::uint64_t room = file.bytes_.Size() + (limits_.MemoryLimit - usage_.FileMemoryBytes);
  if (auto appended = file.bytes_.Append(bytes, room); !appended) {
    return fail(appended.error());
  }
  usage_.FileMemoryBytes += bytes.size();
  usage_.PeakFileMemoryBytes = std::max(usage_.PeakFileMemoryBytes, usage_.FileMemoryBytes);
}

// Moves a part that has outgrown the memory limit to a temporary file, with what it held so far.
void MultipartParser::spill(FormFile& file) {
  auto spool = spoolOf(file.bytes_.View(), limits_.TempDir);
  if (!spool) {
    return fail(spool.error());
  }
  usage_.SpooledBytes += file.bytes_.Size();
  usage_.FileMemoryBytes -= file.bytes_.Size();
  file.bytes_.Clear();
  file.spool_ = std::move(*spool);
}

void MultipartParser::endPart() {
  if (part_ == PartKind::File) {
    FormFile& file = form_.files_.back();
    if (!file.spool_) {
      file.bytes_.Fit();
    } else if (auto closed = file.spool_->CloseWrite(); !closed) {
      fail(closed.error());
    }
  }
  part_ = PartKind::Skipped;
}

void MultipartParser::fail(std::string text) {
  state_ = State::Failed;
  error_ = std::move(text);
  form_ = MultipartForm();  // removes the temporary files at once
  part_ = PartKind::Skipped;
  usage_.FileMemoryBytes = 0;
  pending_.clear();
}

void MultipartParser::trackBuffer() {
  usage_.PeakBufferBytes = std::max<std::uint64_t>(usage_.PeakBufferBytes, pending_.capacity());
}

// --- StreamedForm ---

StreamedForm::StreamedForm(std::expected<MultipartForm, std::string> result, MultipartUsage usage,
                           MultipartLimits limits)
    : result_(std::move(result)), usage_(usage), limits_(std::move(limits)) {}

std::expected<MultipartForm, std::string> StreamedForm::Take(const MultipartLimits& limits) {
  std::optional<std::expected<MultipartForm, std::string>> taken;
  {
    const std::lock_guard lock(mutex_);
    taken.swap(result_);
  }
  if (!taken) {
    return std::unexpected("multipart form already taken");
  }
  std::expected<MultipartForm, std::string>& result = *taken;
  if (!result) {
    return std::move(result);
  }
  if (auto refused = refusedBy(usage_, limits)) {
    return std::unexpected(*refused);  // the form goes, and its temporary files with it
  }
  if (auto held = holdToMemory(*result, limits); !held) {
    return std::unexpected(held.error());
  }
  return std::move(result);
}

// Parts kept in memory under the connection's limit that do not fit the caller's go to
// temporary files, in body order as the parser would have sent them.
std::expected<void, std::string> StreamedForm::holdToMemory(MultipartForm& form,
                                                            const MultipartLimits& limits) const {
  const std::filesystem::path& dir = limits.TempDir.empty() ? limits_.TempDir : limits.TempDir;
  std::uint64_t inMemory = 0;
  for (FormFile& file : form.files_) {
    if (!file.InMemory()) {
      continue;
    }
    if (inMemory + file.bytes_.Size() <= limits.MemoryLimit) {
      inMemory += file.bytes_.Size();
      continue;
    }
    auto spool = spoolOf(file.bytes_.View(), dir);
    if (!spool) {
      return std::unexpected(spool.error());
    }
    if (auto closed = spool->CloseWrite(); !closed) {
      return closed;
    }
    file.bytes_.Clear();
    file.spool_ = std::move(*spool);
  }
  return {};
}

// --- entry points ---

std::expected<std::string, std::string> MultipartBoundary(std::string_view contentType) {
  auto params = parseParams(contentType);
  if (!params) {
    return std::unexpected("malformed Content-Type: " + params.error());
  }
  if (params->type != "multipart/form-data") {
    return std::unexpected("request is not multipart/form-data");
  }
  const std::string* boundary = params->find("boundary");
  if (boundary == nullptr) {
    return std::unexpected("multipart boundary missing from Content-Type");
  }
  if (boundary->empty() || boundary->size() > kMaxBoundary) {
    return std::unexpected("multipart boundary must be 1 to 70 characters");
  }
  return *boundary;
}

std::expected<MultipartForm, std::string> ParseMultipartForm(std::string_view contentType,
                                                             std::string_view body,
                                                             const MultipartLimits& limits) {
  auto parser = MultipartParser::ForContentType(contentType, limits);
  if (!parser) {
    return std::unexpected(parser.error());
  }
  if (auto fed = parser->Feed(body); !fed) {
    return std::unexpected(fed.error());
  }
  return parser->Finish();
}

}  // namespace platform::http
