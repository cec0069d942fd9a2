// The static-file service: one file (ServeFile) or a tree below a root directory (FileServer),
// with the content type from the extension or sniffed, Last-Modified and the conditional
// requests, byte ranges (several as multipart/byteranges), directory index files and listings.
// Bytes go out as file ranges, so a plain connection sends them with sendfile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

// The content type of a file name from a small table of web types (extension without case),
// empty when the extension is not in it.
std::string ContentTypeByExtension(std::string_view name);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// A Range header read against a body of a known size.
struct RangeRequest {
  enum class Kind {
    Whole,          // no range to honour: send everything
    Ranges,         // the satisfiable ranges, in the order asked
    Unsatisfiable,  // bytes=... of which no range overlaps the body
    Malformed,      // bytes=... that does not parse
  } kind = Kind::Whole;
  std::vector<ByteRange> ranges;
};

// "bytes=0-9", "bytes=5-", "bytes=-20", several separated by commas. Other units are ignored.
RangeRequest ParseByteRanges(std::string_view header, std::uint64_t size);

// Answers the request with the file at `path`: 200 with Content-Length, Last-Modified, ETag and
// Accept-Ranges; 206 for ranges; 304 for a matching If-None-Match (or, without one, a matching
// If-Modified-Since); 412 for a failed If-Match or
// If-Unmodified-Since; 416 for ranges that miss; 404 "404 page not found" when the file is
// missing. A directory answers with its index.html or a listing. Headers already on `w`
// (Cache-Control, Content-Disposition, a Content-Type of the caller's choice) are kept.
void ServeFile(const Request& r, Response& w, const std::string& path);

// Answers the request with bytes held in memory as ServeFile answers with a file of that size
// modified at `modifiedNanos` (the same Last-Modified, entity tag, conditional requests and
// ranges); the content type from `name`'s extension, else sniffed, unless `w` has one.
void ServeBytes(const Request& r, Response& w, std::string_view name, std::string bytes,
                std::int64_t modifiedNanos);

// Serves the files below a root directory by the request's path. The path must stay below the
// root: ".." segments, NUL bytes and backslashes are refused with 400. It serves files only: a
// directory is 404 (no listing, no index), and a file named with a trailing "/" is redirected
// to its name. More than 16 ranges in one request get the whole file.
//
// Small files (the front-end's icons, styles and scripts) are kept in memory once served, and
// served from there while a stat of their path finds the very same file unchanged: one system
// call a request instead of an open, a stat, a read and a close. Each thread looks them up in a
// view of its own first, so the I/O threads serving the same few files at once share no lock.
class FileServer {
 public:
  explicit FileServer(std::string root);
  ~FileServer();
  const std::string& Root() const { return root_; }
  Response Serve(const Request& r) const;

  struct Kept;  // a small file as it was served

 private:
  const Kept* kept(const std::string& path) const;
  std::shared_ptr<const Kept> keptShared(const std::string& path) const;
  std::shared_ptr<const Kept> keep(const std::string& path, const Response& w,
                                   const FileHandle& file) const;

  std::string root_;
  // Which version of the kept files a thread's own view holds: new with every change to them,
  // and drawn from one count for all servers, so it also tells the servers apart. A view lets
  // its copies go when it changes, so it holds no more than the kept files themselves.
  mutable std::atomic<std::uint64_t> keptGeneration_;
  mutable std::mutex keptMutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Kept>> kept_;
};

}  // namespace platform::http
