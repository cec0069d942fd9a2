#include "platform/http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <utility>

#include "platform/http/http_date.h"
#include "platform/http/sniff.h"
#include "utils/paths.h"

namespace platform::http {

namespace {

// More ranges than this in one request are answered with the whole file.
constexpr std::size_t kMaxRanges = 16;

struct FileInfo {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since the epoch
  bool directory = false;
  std::string etag;  // changes with the size or the modification time to the nanosecond
};

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// The web types the front-end and downloads need; anything else is sniffed.
constexpr std::array kTypes = {
    ExtensionType{".avif", "image/avif"},
    ExtensionType{".bmp", "image/bmp"},
    ExtensionType{".css", "text/css; charset=utf-8"},
    ExtensionType{".csv", "text/csv; charset=utf-8"},
    ExtensionType{".gif", "image/gif"},
    ExtensionType{".htm", "text/html; charset=utf-8"},
    ExtensionType{".html", "text/html; charset=utf-8"},
    ExtensionType{".ico", "image/x-icon"},
    ExtensionType{".jpeg", "image/jpeg"},
    ExtensionType{".jpg", "image/jpeg"},
    ExtensionType{".js", "text/javascript; charset=utf-8"},
    ExtensionType{".json", "application/json"},
    ExtensionType{".map", "application/json"},
    ExtensionType{".mjs", "text/javascript; charset=utf-8"},
    ExtensionType{".mp3", "audio/mpeg"},
    ExtensionType{".mp4", "video/mp4"},
    ExtensionType{".otf", "font/otf"},
    ExtensionType{".pdf", "application/pdf"},
    ExtensionType{".png", "image/png"},
    ExtensionType{".svg", "image/svg+xml"},
    ExtensionType{".ttf", "font/ttf"},
    ExtensionType{".txt", "text/plain; charset=utf-8"},
    ExtensionType{".wasm", "application/wasm"},
    ExtensionType{".webm", "video/webm"},
    ExtensionType{".webmanifest", "application/manifest+json"},
    ExtensionType{".webp", "image/webp"},
    ExtensionType{".woff", "font/woff"},
    ExtensionType{".woff2", "font/woff2"},
    ExtensionType{".xml", "text/xml; charset=utf-8"},
    ExtensionType{".zip", "application/zip"},
};

void answerError(Response& w, int status, std::string_view text) {
  w.SetStatus(status);
  w.Header().Del("Content-Length");
  w.Header().Del("Last-Modified");
  w.Header().Del("ETag");
  w.Header().Del("Accept-Ranges");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body.push_back('\n');
  w.SetBody(std::move(body));
}

void answerOpenError(Response& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    answerError(w, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    answerError(w, 403, "403 Forbidden");
  } else {
    answerError(w, 500, "500 Internal Server Error");
  }
}

std::expected<FilePtr, int> openFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errno);
  }
  return std::make_shared<const FileHandle>(fd);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Two saves within one second share a Last-Modified date, so a client that revalidates by date
// alone keeps stale bytes: the tag tells them apart by the nanoseconds and the size.
std::string entityTag(const struct stat& st) {
  const auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  std::array<char, 48> buf{};
  const auto n = std::snprintf(buf.data(), buf.size(), "\"%llx-%llx\"",
                               static_cast<unsigned long long>(st.st_size),
                               static_cast<unsigned long long>(nanos));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::expected<FileInfo, int> statFile(const FileHandle& f) {
  struct stat st {};
  if (::fstat(f.Fd(), &st) != 0) {
    return std::unexpected(errno);
  }
  return FileInfo{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime),
                  S_ISDIR(st.st_mode), entityTag(st)};
}

bool isGetOrHead(const Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

// True when the list of entity tags in an If-Match or If-None-Match header names `etag`: strong
// comparison for If-Match, weak (a "W/" prefix ignored) for If-None-Match. "*" names any.
bool tagListMatches(std::string_view header, std::string_view etag, bool weak) {
  for (bool more = true; more;) {
    const auto comma = header.find(',');
    more = comma != std::string_view::npos;
    auto item = trim(header.substr(0, comma));
    header = more ? header.substr(comma + 1) : std::string_view{};
    if (item == "*") {
      return true;
    }
    if (item.starts_with("W/")) {
      if (!weak) {
        continue;
      }
      item.remove_prefix(2);
    }
    if (!etag.empty() && item == etag) {
      return true;
    }
  }
  return false;
}

// What the conditional headers decide: go on, or answer with this status now. An entity tag
// condition wins over the date of the same kind.
std::optional<int> checkPreconditions(const Request& r, std::int64_t modified,
                                      std::string_view etag) {
  const auto& h = r.AllHeaders();
  if (const auto im = h.Get("If-Match")) {
    if (!tagListMatches(*im, etag, false)) {
      return 412;
    }
  } else if (const auto ius = h.Get("If-Unmodified-Since")) {
    const auto t = ParseHttpDate(*ius);
    if (t && modified > *t) {
      return 412;
    }
  }
  if (const auto inm = h.Get("If-None-Match")) {
    if (tagListMatches(*inm, etag, true)) {
      return isGetOrHead(r) ? 304 : 412;
    }
  } else if (const auto ims = h.Get("If-Modified-Since"); ims && isGetOrHead(r)) {
    const auto t = ParseHttpDate(*ims);
    if (t && modified <= *t) {
      return 304;
    }
  }
  return std::nullopt;
}

// If-Range honours the Range only for the very version it names: our entity tag (compared
// strongly), or a date equal to the modification time.
bool rangeAllowed(const Request& r, std::int64_t modified, std::string_view etag) {
  const auto ir = r.AllHeaders().Get("If-Range");
  if (!ir) {
    return true;
  }
  if (ir->starts_with('"') || ir->starts_with("W/")) {
    return !etag.empty() && *ir == etag;
  }
  const auto t = ParseHttpDate(*ir);
  return t && *t == modified;
}

void answerNotModified(Response& w) {
  w.SetStatus(304);
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.ClearBody();
}

std::optional<std::string> sniffFile(const FileHandle& f) {
  std::array<char, kSniffLength> buf{};
  const auto n = ::pread(f.Fd(), buf.data(), buf.size(), 0);
  if (n < 0) {
    return std::nullopt;
  }
  return DetectContentType(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

std::string contentRange(const ByteRange& br, std::uint64_t size) {
  return "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) +
         "/" + std::to_string(size);
}

std::string newBoundary() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string b(30, '0');
  for (auto& c : b) {
    c = hex[gen() % 16];
  }
  return b;
}

// What a body is served from: a file's ranges, or bytes held in memory.
struct ContentSource {
  std::function<BodyPart(std::uint64_t offset, std::uint64_t length)> slice;
  std::function<std::optional<std::string>()> sniff;
};

ContentSource fileSource(const FilePtr& file) {
  return ContentSource{
      [file](std::uint64_t offset, std::uint64_t length) -> BodyPart {
        return FileRange{file, offset, length};
      },
      [file] { return sniffFile(*file); }};
}

ContentSource bytesSource(std::shared_ptr<const std::string> bytes) {
  return ContentSource{
      [bytes](std::uint64_t offset, std::uint64_t length) -> BodyPart {
        return bytes->substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
      },
      [bytes]() -> std::optional<std::string> {
        return DetectContentType(std::string_view(*bytes).substr(0, kSniffLength));
      }};
}

std::vector<BodyPart> multipartBody(const ContentSource& source,
                                    const std::vector<ByteRange>& ranges, std::uint64_t size,
                                    std::string_view type, const std::string& boundary) {
  std::vector<BodyPart> parts;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::string head = i == 0 ? "--" : "\r\n--";
    head += boundary;
    head += "\r\nContent-Range: " + contentRange(ranges[i], size);
    head += "\r\nContent-Type: ";
    head += type;
    head += "\r\n\r\n";
    parts.emplace_back(std::move(head));
    parts.emplace_back(source.slice(ranges[i].start, ranges[i].length));
  }
  parts.emplace_back("\r\n--" + boundary + "--\r\n");
  return parts;
}

std::uint64_t totalLength(const std::vector<ByteRange>& ranges) {
  std::uint64_t n = 0;
  for (const auto& br : ranges) {
    n += br.length;
  }
  return n;
}

// The body of a regular file, with the conditional and range rules.
// The answer of a conditional request that its headers decide (304 or 412); false when the
// request goes on.
bool answeredByPreconditions(const Request& r, Response& w, std::int64_t modified,
                             std::string_view etag) {
  const auto status = checkPreconditions(r, modified, etag);
  if (!status) {
    return false;
  }
  if (*status == 304) {
    if (modified > 0) {
      w.Header().Set("Last-Modified", FormatHttpDate(modified));
    }
    if (!etag.empty()) {
      w.Header().Set("ETag", etag);
    }
    answerNotModified(w);
  } else {
    answerError(w, *status, "412 Precondition Failed");
  }
  return true;
}

void serveContent(const Request& r, Response& w, std::string_view name,
                  const ContentSource& source, const FileInfo& info) {
  if (answeredByPreconditions(r, w, info.modified, info.etag)) {
    return;
  }
  if (!w.Header().Has("Content-Type")) {
    auto type = ContentTypeByExtension(name);
    if (type.empty()) {
      auto sniffed = source.sniff();
      if (!sniffed) {
        answerError(w, 500, "500 Internal Server Error");
        return;
      }
      type = std::move(*sniffed);
    }
    w.Header().Set("Content-Type", type);
  }
  if (info.modified > 0) {
    w.Header().Set("Last-Modified", FormatHttpDate(info.modified));
  }
  w.Header().Set("ETag", info.etag);
  w.Header().Set("Accept-Ranges", "bytes");
  w.SetStatus(200);

  const auto rangeHeader = r.Header("Range");
  RangeRequest rr;
  if (!rangeHeader.empty() && rangeAllowed(r, info.modified, info.etag)) {
    rr = ParseByteRanges(rangeHeader, info.size);
  }
  switch (rr.kind) {
    case RangeRequest::Kind::Malformed:
      answerError(w, 416, "invalid range");
      return;
    case RangeRequest::Kind::Unsatisfiable:
      answerError(w, 416, "invalid range: failed to overlap");
      w.Header().Set("Content-Range", "bytes */" + std::to_string(info.size));
      return;
    case RangeRequest::Kind::Ranges:
      // Overlapping ranges that add up to more than the file, or a great many small ones (each
      // costs a part header), are a way to make us send more than the file: send it once.
      if (rr.ranges.size() <= kMaxRanges && totalLength(rr.ranges) <= info.size) {
        w.SetStatus(206);
        if (rr.ranges.size() == 1) {
          w.Header().Set("Content-Range", contentRange(rr.ranges[0], info.size));
          w.SetParts({source.slice(rr.ranges[0].start, rr.ranges[0].length)});
        } else {
          const auto boundary = newBoundary();
          const std::string type(w.Header().Value("Content-Type"));
          w.SetParts(multipartBody(source, rr.ranges, info.size, type, boundary));
          w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        }
        return;
      }
      break;
    case RangeRequest::Kind::Whole:
      break;
  }
  std::vector<BodyPart> parts;
  if (info.size > 0) {
    parts.emplace_back(source.slice(0, info.size));
  }
  w.SetParts(std::move(parts));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string escapePathSegment(std::string_view s) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

void serveListing(const Request& r, Response& w, const std::string& dir, const FileInfo& info) {
  if (const auto status = checkPreconditions(r, info.modified, {}); status == 304) {
    answerNotModified(w);
    return;
  }
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    entries.emplace_back(it->path().filename().string(), it->is_directory(typeEc));
  }
  if (ec) {
    answerError(w, 500, "Error reading directory");
    return;
  }
  std::sort(entries.begin(), entries.end());
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& [name, isDir] : entries) {
    const std::string shown = isDir ? name + "/" : name;
    body += "<a href=\"" + htmlEscape(escapePathSegment(name) + (isDir ? "/" : "")) + "\">" +
            htmlEscape(shown) + "</a>\n";
  }
  body += "</pre>\n";
  if (info.modified > 0) {
    w.Header().Set("Last-Modified", FormatHttpDate(info.modified));
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.SetStatus(200);
  w.SetBody(std::move(body));
}

// A directory: its index.html when there is one, else a listing of its entries.
void serveDirectory(const Request& r, Response& w, const std::string& dir, const FileInfo& info) {
  const std::string index = dir + (dir.ends_with('/') ? "" : "/") + "index.html";
  if (auto file = openFile(index)) {
    if (auto indexInfo = statFile(**file); indexInfo && !indexInfo->directory) {
      serveContent(r, w, "index.html", fileSource(*file), *indexInfo);
      return;
    }
  }
  serveListing(r, w, dir, info);
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) {
    path.remove_suffix(1);
  }
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) {
    return {};
  }
  const auto ext = base.substr(dot);
  for (const auto& t : kTypes) {
    if (EqualsIgnoreCase(t.extension, ext)) {
      return std::string(t.type);
    }
  }
  return {};
}

RangeRequest ParseByteRanges(std::string_view header, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) {
    return {};
  }
  const RangeRequest malformed{RangeRequest::Kind::Malformed, {}};
  RangeRequest out{RangeRequest::Kind::Ranges, {}};
  bool missed = false;
  std::string_view rest = header.substr(unit.size());
  for (bool more = true; more;) {
    const auto comma = rest.find(',');
    more = comma != std::string_view::npos;
    const auto item = trim(rest.substr(0, comma));
    rest = more ? rest.substr(comma + 1) : std::string_view{};
    if (item.empty()) {
      continue;
    }
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) {
      return malformed;
    }
    const auto first = trim(item.substr(0, dash));
    const auto last = trim(item.substr(dash + 1));
    if (first.empty()) {  // "-N": the last N bytes
      const auto suffix = parseUnsigned(last);
      if (!suffix) {
        return malformed;
      }
      if (*suffix == 0 || size == 0) {
        missed = true;
        continue;
      }
      const auto n = std::min(*suffix, size);
      out.ranges.push_back({size - n, n});
      continue;
    }
    const auto start = parseUnsigned(first);
    const auto end = last.empty() ? std::optional<std::uint64_t>(0) : parseUnsigned(last);
    if (!start || !end || (!last.empty() && *start > *end)) {
      return malformed;
    }
    if (*start >= size) {
      missed = true;
      continue;
    }
    const auto stop = last.empty() ? size - 1 : std::min(*end, size - 1);
    out.ranges.push_back({*start, stop - *start + 1});
  }
  if (out.ranges.empty()) {
    return missed ? RangeRequest{RangeRequest::Kind::Unsatisfiable, {}} : malformed;
  }
  return out;
}

void ServeFile(const Request& r, Response& w, const std::string& path) {
  auto file = openFile(path);
  if (!file) {
    answerOpenError(w, file.error());
    return;
  }
  const auto info = statFile(**file);
  if (!info) {
    answerOpenError(w, info.error());
    return;
  }
  if (info->directory) {
    serveDirectory(r, w, path, *info);
    return;
  }
  serveContent(r, w, path, fileSource(*file), *info);
}

void ServeBytes(const Request& r, Response& w, std::string_view name, std::string bytes,
                std::int64_t modifiedNanos) {
  struct stat st {};
  st.st_size = static_cast<off_t>(bytes.size());
  st.st_mtim.tv_sec = static_cast<time_t>(modifiedNanos / 1'000'000'000);
  st.st_mtim.tv_nsec = static_cast<long>(modifiedNanos % 1'000'000'000);
  const FileInfo info{bytes.size(), static_cast<std::int64_t>(st.st_mtim.tv_sec), false,
                      entityTag(st)};
  serveContent(r, w, name, bytesSource(std::make_shared<const std::string>(std::move(bytes))),
               info);
}

namespace {

// Files up to this are kept (what the server sends with the header in one write anyway), and
// this many of them at most: 4 MiB at the very most.
constexpr std::uint64_t kKeptFileBytes = 32 * 1024;
constexpr std::size_t kKeptFiles = 128;

// Which file a path names, and which version of it: a file replaced, written or touched since
// has another.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileIdentity Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

bool keepable(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size > 0 &&
         static_cast<std::uint64_t>(st.st_size) <= kKeptFileBytes;
}

}  // namespace

struct FileServer::Kept {
  FileIdentity identity;
  std::int64_t modified = 0;
  std::string type;
  std::string lastModified;
  std::string etag;
  std::string bytes;
};

namespace {

std::uint64_t nextKeptGeneration() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A thread's own copies of the kept files' pointers, as they were at one generation of one
// server's kept files (a process has one server): a hit takes no lock and counts no reference
// that other threads count too.
struct ThreadKept {
  std::uint64_t generation = 0;
  std::unordered_map<std::string, std::shared_ptr<const FileServer::Kept>> files;
};

ThreadKept& threadKept(std::uint64_t generation) {
  thread_local ThreadKept view;
  if (view.generation != generation) {
    view.files.clear();
    view.generation = generation;
  }
  return view;
}

}  // namespace

FileServer::FileServer(std::string root)
    : root_(std::move(root)), keptGeneration_(nextKeptGeneration()) {}

FileServer::~FileServer() = default;

std::shared_ptr<const FileServer::Kept> FileServer::keptShared(const std::string& path) const {
  const std::lock_guard lock(keptMutex_);
  const auto it = kept_.find(path);
  return it == kept_.end() ? nullptr : it->second;
}

// The kept copy of the file at `path` while a stat finds it unchanged, valid until this thread
// serves again. Paths never kept (large files) cost no stat.
const FileServer::Kept* FileServer::kept(const std::string& path) const {
  ThreadKept& view = threadKept(keptGeneration_.load(std::memory_order_acquire));
  auto it = view.files.find(path);
  if (it == view.files.end()) {
    auto shared = keptShared(path);
    if (!shared) return nullptr;
    it = view.files.emplace(path, std::move(shared)).first;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  return it->second->identity == FileIdentity::Of(st) ? it->second.get() : nullptr;
}

// After a whole small file was answered from `file`: its bytes and headers are kept, unless the
// file changed while it was read. The kept copy, or null.
std::shared_ptr<const FileServer::Kept> FileServer::keep(const std::string& path,
                                                         const Response& w,
                                                         const FileHandle& file) const {
  struct stat before {};
  if (w.Status() != 200 || ::fstat(file.Fd(), &before) != 0 || !keepable(before)) {
    return nullptr;
  }
  auto k = std::make_shared<Kept>();
  k->identity = FileIdentity::Of(before);
  k->modified = static_cast<std::int64_t>(before.st_mtime);
  k->type = std::string(w.Header().Value("Content-Type"));
  k->lastModified = std::string(w.Header().Value("Last-Modified"));
  k->etag = std::string(w.Header().Value("ETag"));
  k->bytes.resize(static_cast<std::size_t>(before.st_size));
  if (::pread(file.Fd(), k->bytes.data(), k->bytes.size(), 0) != before.st_size) {
    return nullptr;
  }
  struct stat after {};
  if (::fstat(file.Fd(), &after) != 0 || !(FileIdentity::Of(after) == k->identity)) {
    return nullptr;
  }
  const std::lock_guard lock(keptMutex_);
  if (kept_.size() >= kKeptFiles && !kept_.contains(path)) {
    kept_.clear();  // bounded: start over rather than track which file was used last
  }
  kept_[path] = k;
  // Every thread's view starts again from the kept files as they are now: none holds a copy
  // that is no longer kept, and none misses the new one.
  keptGeneration_.store(nextKeptGeneration(), std::memory_order_release);
  return k;
}

Response FileServer::Serve(const Request& r) const {
  Response w;
  std::string urlPath = r.Path();
  if (!urlPath.starts_with('/')) {
    urlPath.insert(urlPath.begin(), '/');
  }
  // A backslash is a separator to some file systems and clients: refuse it outright.
  const auto contained = urlPath.find('\\') == std::string::npos
                             ? orvalis::utils::ContainedPath(root_, urlPath)
                             : std::nullopt;
  if (!contained) {
    answerError(w, 400, "invalid URL path");
    return w;
  }
  const std::string& path = *contained;
  // Ranges, redirects and failures take the long way; a kept file needs no descriptor.
  const bool whole = !urlPath.ends_with('/') && r.Header("Range").empty();
  if (whole) {
    if (const Kept* k = kept(path)) {
      if (answeredByPreconditions(r, w, k->modified, k->etag)) {
        return w;
      }
      w.Header().Set("Content-Type", k->type);
      if (!k->lastModified.empty()) {
        w.Header().Set("Last-Modified", k->lastModified);
      }
      w.Header().Set("ETag", k->etag);
      w.Header().Set("Accept-Ranges", "bytes");
      w.SetStatus(200);
      w.SetBody(k->bytes);
      return w;
    }
  }
  auto file = openFile(path);
  if (!file) {
    answerOpenError(w, file.error());
    return w;
  }
  const auto info = statFile(**file);
  if (!info) {
    answerOpenError(w, info.error());
    return w;
  }
  // Files only: a listing would show what the tree holds beyond the files it links to.
  if (info->directory) {
    answerError(w, 404, "404 page not found");
    return w;
  }
  // Relative redirects keep working below whatever prefix was stripped from the path.
  if (urlPath.ends_with('/')) {
    std::string query = r.RawQuery().empty() ? "" : "?" + std::string(r.RawQuery());
    return Response::Redirect(301, "../" + std::string(baseName(urlPath)) + query);
  }
  serveContent(r, w, path, fileSource(*file), *info);
  if (whole && isGetOrHead(r)) {
    if (const auto k = keep(path, w, **file)) {
      w.SetBody(k->bytes);  // read once already: the answer needs no second read of the file
    }
  }
  return w;
}

}  // namespace platform::http
