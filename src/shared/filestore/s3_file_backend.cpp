// The S3 backend over our S3 client. Besides the application log it writes the diagnostic lines
// operators know: some through the standard-error logger, store failures on standard output.
#include "shared/filestore/s3_file_backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/http/http_date.h"
#include "platform/http/response.h"
#include "platform/http/static_files.h"
#include "shared/ovlog/ovlog.h"
#include "shared/ovlog/stdlog.h"
#include "utils/paths.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

namespace s3 = platform::s3;

// Presigned download links stay valid for 86400 seconds, one day.
constexpr std::chrono::seconds kPresignValidity{86400};

void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed at once, so each line appears when written rather than when the buffer fills.
  std::fflush(stdout);
}

FileError fromS3(const s3::S3Error& e) {
  // Only a not-found store error maps to NotFound; every other S3 failure becomes Failed, keeping
  // the store's text.
  return FileError{e.NotFound() ? FileError::Kind::NotFound : FileError::Kind::Failed, e.Text()};
}

// A store failure: printed on standard output, then handed back.
FileError printed(const s3::S3Error& e) {
  FileError f = fromS3(e);
  printLine(f.text);
  return f;
}

FileError invalid(std::string text) { return FileError{FileError::Kind::Invalid, std::move(text)}; }

s3::BodyReader bodyOf(ByteReader& stream) {
  // The body refers to the stream by reference, so the stream must outlive every use of the body
  // by the client.
  return [&stream](char* buf, std::size_t n) { return stream.Read(buf, n); };
}

class ObjectStream final : public ByteReader {
 public:
  // Adapts an owned store object reader to the ByteReader interface returned by ReadFile.
  explicit ObjectStream(std::unique_ptr<s3::ObjectReader> reader) : reader_(std::move(reader)) {}
  ReadResult Read(char* buf, std::size_t n) override { return reader_->Read(buf, n); }

 private:
  std::unique_ptr<s3::ObjectReader> reader_;
};

// One part copy of a composition: a whole source, or a range of a source above 5 GiB.
struct PartCopy {
  std::string source;
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
};

// Sources up to kMaxPutSize become one whole-object copy; larger ones are cut into the fewest
// equal-sized inclusive ranges that each fit. With a 5 GiB cap, an 11811160064-byte source gives
// count 3 and chunk 3937053355, so the ranges are 0-3937053354, 3937053355-7874106709 and
// 7874106710-11811160063.
std::vector<PartCopy> planParts(const std::vector<s3::ObjectInfo>& sources) {
  std::vector<PartCopy> plan;
  for (const auto& src : sources) {
    if (src.size <= s3::kMaxPutSize) {
      plan.push_back({src.key, std::nullopt});
      continue;
    }
    const std::int64_t count = (src.size + s3::kMaxPutSize - 1) / s3::kMaxPutSize;
    const std::int64_t chunk = (src.size + count - 1) / count;
    for (std::int64_t first = 0; first < src.size; first += chunk) {
      plan.push_back({src.key, std::make_pair(first, std::min(src.size, first + chunk) - 1)});
    }
  }
  return plan;
}

std::string tookLine(std::string_view what, std::chrono::steady_clock::time_point since,
                     std::string_view id) {
  const auto took = std::chrono::steady_clock::now() - since;
  return fmt::format("{} took: {} seconds on file {}", what, FormatDuration(took), id);
}

// The digits of v / 10^prec with the fraction's trailing zeros (and a bare point) left out.
std::string fixedTrimmed(std::int64_t v, int prec) {
  std::int64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  // The fraction is zero-padded to prec digits before trimming: v 1500 with prec 3 gives "1.5",
  // 1005 gives "1.005", and 2000 gives "2" with no point.
  std::string frac = fmt::format("{:0{}}", v % scale, prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  const std::int64_t u = ns < 0 ? -ns : ns;
  const std::string sign = ns < 0 ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000 * 1000) return sign + fixedTrimmed(u, 3) + "\u00b5s";
  if (u < 1000 * 1000 * 1000) return sign + fixedTrimmed(u, 6) + "ms";
  constexpr std::int64_t kSecond = 1000LL * 1000 * 1000;
  const std::int64_t hours = u / (3600 * kSecond);
  const std::int64_t minutes = u / (60 * kSecond) % 60;
  const std::string seconds = fixedTrimmed(u % (60 * kSecond), 9) + "s";
  if (hours > 0) {
    return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
  }
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + seconds;
  return sign + seconds;
}

S3FileBackend::S3FileBackend(const FileBackendSettings& settings,
                             std::unique_ptr<platform::s3::Client> client)
    : directory_(settings.Directory),
      endpoint_(settings.S3Endpoint),
      accessKey_(settings.S3AccessKeyId),
      secretKey_(settings.S3SecretAccessKey),
      secure_(settings.S3SSL),
      bucket_(settings.S3Bucket),
      client_(std::move(client)) {}

std::expected<std::unique_ptr<S3FileBackend>, std::string> NewS3FileBackend(
    const FileBackendSettings& settings) {
  // A failure to create the client is logged and its text returned, so no backend is built without
  // a client.
  auto client = s3::Client::New(s3::ClientConfig{settings.S3Endpoint, settings.S3AccessKeyId,
                                                 settings.S3SecretAccessKey, settings.S3SSL, ""});
  if (!client) {
    const std::string text = client.error().Text();
    ovlog::Error("S3 new client error: %s", text);
    return std::unexpected(text);
  }
  return std::make_unique<S3FileBackend>(settings, std::move(*client));
}

FileResult<std::string> S3FileBackend::ObjectName(std::string_view key) const {
  const std::string dir = utils::CleanPath(directory_);
  const auto refused = [&] {
    return std::unexpected(invalid("invalid key \"" + std::string(key) +
                                   "\": it must name an object inside the storage prefix"));
  };
  // With no real prefix, the key is only checked to stay inside the bucket root. The contained
  // path loses its first two characters and gets a leading slash only when the directory is "/".
  if (dir == "." || dir == "/") {
    // Below the bucket's root a key's leading "/" means nothing: "/tmp/x" and "tmp/x" are one
    // object, so parts and the listing of their prefix always agree.
    auto rel = utils::ContainedPath(".", key);
    if (!rel || *rel == ".") return refused();
    return (dir == "/" ? "/" : "") + rel->substr(2);
  }
  auto name = utils::ContainedPath(dir, key);
  // A key that resolves to the prefix itself names no object and is refused.
  if (!name || *name == dir) return refused();
  return *name;
}

namespace {

// Seconds since the epoch of a time as S3 writes it ("2026-12-17T04:30:00.000Z"); none when it
// is not one.
std::optional<std::int64_t> parseStoreTime(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // Only the date and clock fields are read; the fraction and zone are ignored, and timegm takes
  // the fields as UTC. The %n count must reach 19, the length of a fully zero-padded date and
  // time, so a field written with fewer digits is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed < 19) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

std::size_t S3FileBackend::abortPending(
    std::chrono::seconds age, const std::function<bool(std::string_view key)>& idle) {
  const std::string dir = utils::CleanPath(directory_);
  // Listing by the prefix with a trailing slash limits the sweep to this backend's objects; an
  // empty prefix lists the whole bucket.
  const std::string prefix = dir == "." || dir == "/" ? "" : dir + "/";
  auto pending = client_->ListPendingUploads(bucket_, prefix);
  if (!pending) {
    ovlog::Error("listing unfinished S3 uploads of %s: %s", bucket_, pending.error().Text());
    return 0;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::size_t removed = 0;
  for (const auto& u : *pending) {
    const auto started = parseStoreTime(u.initiated);
    // Uploads with an unreadable start time are skipped, as are those younger than age: with age
    // 3600, an upload started 1800 seconds ago stays.
    if (!started || now - *started < age.count()) continue;
    // The callback gets the key relative to the prefix, the form callers use for keys, and the
    // upload is kept when it answers false.
    if (idle && !idle(std::string_view(u.key).substr(prefix.size()))) continue;
    // Only aborts the store accepts are counted.
    if (client_->AbortMultipartUpload(bucket_, u.key, u.uploadId)) ++removed;
  }
  return removed;
}

std::size_t S3FileBackend::RemoveAbandoned(std::chrono::seconds age) {
  // An empty callback makes every upload older than age eligible.
  return abortPending(age, {});
}

std::size_t S3FileBackend::AbortIdleWrites(
    std::chrono::seconds grace, const std::function<bool(std::string_view key)>& idle) {
  // Without a callback nothing is aborted, unlike RemoveAbandoned, which aborts all old uploads.
  if (!idle) return 0;
  return abortPending(grace, idle);
}

FileResult<void> S3FileBackend::CreateFile(std::string_view /*key*/) {
  // Objects come into being when written, so creating a file only prints a diagnostic line.
  stdlog::Println("s3 create");
  return {};
}

// S3 keys form a flat namespace, so there is nothing to create for a directory.
FileResult<void> S3FileBackend::CreateDirectory(std::string_view /*key*/) { return {}; }

FileResult<void> S3FileBackend::WriteFile(std::string_view key, ByteReader& stream,
                                          std::int64_t size) {
  auto name = ObjectName(key);
  if (!name) return std::unexpected(name.error());
  auto put = client_->PutObject(bucket_, *name, bodyOf(stream), size);
  // Store failures from the upload are printed on standard output before being returned.
  if (!put) return std::unexpected(printed(put.error()));
  return {};
}

FileResult<std::int64_t> S3FileBackend::FileSize(std::string_view key) {
  auto name = ObjectName(key);
  if (!name) return std::unexpected(name.error());
  stdlog::Println("filesize:  " + *name);
  auto info = client_->StatObject(bucket_, *name);
  if (!info) return std::unexpected(printed(info.error()));
  return info->size;
}

FileResult<ByteReaderPtr> S3FileBackend::ReadFile(std::string_view key) {
  auto name = ObjectName(key);
  if (!name) return std::unexpected(name.error());
  auto reader = client_->OpenObject(bucket_, *name);
  if (!reader) return std::unexpected(printed(reader.error()));
  // The caller owns the returned stream and, with it, the open object reader.
  return std::make_unique<ObjectStream>(std::move(*reader));
}

bool S3FileBackend::FileExists(std::string_view key) {
  auto name = ObjectName(key);
  // Any failure, including an invalid key or a store error other than not-found, is logged and
  // reported as absent.
  if (!name) {
    ovlog::Error("%s", name.error().text);
    return false;
  }
  auto info = client_->StatObject(bucket_, *name);
  if (!info) {
    ovlog::Error("%s", info.error().Text());
    return false;
  }
  return true;
}

FileResult<void> S3FileBackend::RemoveFile(std::string_view key) {
  stdlog::Println("S3: removing file:  " + std::string(key));
  auto name = ObjectName(key);
  if (!name) return std::unexpected(name.error());
  auto removed = client_->RemoveObject(bucket_, *name, true);
  if (!removed) return std::unexpected(printed(removed.error()));
  return {};
}

FileResult<void> S3FileBackend::CopyFileFromReader(std::string_view key, ByteReader& stream,
                                                   std::int64_t size) {
  auto name = ObjectName(key);
  if (!name) return std::unexpected(name.error());
  // The bytes first go to a fresh object below tmp/ under a new ID, then a store-side copy puts
  // them at the key, so the key only changes once the whole upload has arrived.
  auto temp = ObjectName("tmp/" + utils::NewID() + "/" + std::string(key));
  if (!temp) return std::unexpected(temp.error());
  auto put = client_->PutObject(bucket_, *temp, bodyOf(stream), size);
  if (!put) return std::unexpected(fromS3(put.error()));
  std::int64_t length = size;
  // A negative size means the length was unknown at upload, so it is read back from the temporary
  // object.
  if (length < 0) {
    auto info = client_->StatObject(bucket_, *temp);
    length = info ? info->size : s3::kMaxPutSize + 1;  // unknown: copy in ranges to be safe
  }
  auto copied = client_->CopyLargeObject(bucket_, *temp, *name, length);
  stdlog::Println("S3: removing file:  " + *temp);
  // The temporary object goes whether or not the copy worked, so nothing stays below tmp/.
  auto removed = client_->RemoveObject(bucket_, *temp, true);
  // A copy error takes precedence over a removal error. Put and copy errors are returned without
  // printing; only the removal error is printed.
  if (!copied) return std::unexpected(fromS3(copied.error()));
  if (!removed) return std::unexpected(printed(removed.error()));
  return {};
}

FileResult<void> S3FileBackend::composeInto(const std::string& target,
                                            const std::vector<s3::ObjectInfo>& sources) {
  const std::vector<PartCopy> plan = planParts(sources);
  // The part limit is checked before the upload is created, so a plan that is too long leaves no
  // pending upload behind.
  if (plan.size() > static_cast<std::size_t>(s3::kMaxParts)) {
    return std::unexpected(FileError{FileError::Kind::Failed,
                                     fmt::format("cannot compose {} parts: at most {} are allowed",
                                                 plan.size(), s3::kMaxParts)});
  }
  auto uploadId = client_->CreateMultipartUpload(bucket_, target);
  if (!uploadId) return std::unexpected(fromS3(uploadId.error()));
  std::vector<s3::CompletedPart> parts;
  parts.reserve(plan.size());
  for (const auto& p : plan) {
    // Part numbers start at 1 and follow plan order: source order, with each large source's ranges
    // in ascending offset.
    const int number = static_cast<int>(parts.size()) + 1;
    auto etag = client_->UploadPartCopy(bucket_, target, *uploadId, number, p.source, p.range);
    if (!etag) {
      (void)client_->AbortMultipartUpload(bucket_, target, *uploadId);
      return std::unexpected(fromS3(etag.error()));
    }
    parts.push_back({number, *etag});
  }
  // The store checks the part sizes here (5 MiB for all but the last); the target is untouched
  // until it accepts.
  auto done = client_->CompleteMultipartUpload(bucket_, target, *uploadId, parts);
  if (!done) {
    (void)client_->AbortMultipartUpload(bucket_, target, *uploadId);
    return std::unexpected(fromS3(done.error()));
  }
  return {};
}

FileResult<void> S3FileBackend::removeObjects(const std::vector<std::string>& names) {
  auto failures = client_->RemoveObjects(bucket_, names);
  if (!failures) return std::unexpected(fromS3(failures.error()));
  // The batch call can succeed while single keys fail; the error then gives the failure count and
  // the first key's code and message.
  if (!failures->empty()) {
    const auto& first = failures->front();
    return std::unexpected(
        FileError{FileError::Kind::Failed,
                  fmt::format("{} objects were not removed, {} first: {}: {}", failures->size(),
                              first.key, first.code, first.message)});
  }
  return {};
}

FileResult<std::vector<s3::ObjectInfo>> S3FileBackend::stagedParts(std::string_view uploadID) {
  // The ID must be a single path segment, so it cannot reach outside its own tmp/ folder.
  if (!utils::IsSingleName(uploadID, utils::NameRule::Segment)) {
    return std::unexpected(invalid("invalid upload ID \"" + std::string(uploadID) + "\""));
  }
  auto prefixName = ObjectName("tmp/" + std::string(uploadID));
  if (!prefixName) return std::unexpected(prefixName.error());
  // The trailing "/" keeps an upload whose ID begins another's from taking its parts.
  auto listed = client_->ListAll(bucket_, *prefixName + "/");
  if (!listed) return std::unexpected(printed(listed.error()));
  // Parts compose in plain byte-wise key order, so part names must sort in upload order; "10"
  // sorts before "2".
  std::sort(listed->begin(), listed->end(),
            [](const s3::ObjectInfo& a, const s3::ObjectInfo& b) { return a.key < b.key; });
  return std::move(*listed);
}

// Composed straight into the file's own object (no later whole-object copy, which S3 caps at
// 5 GiB), with the parts kept: composing again from them gives the same object.
FileResult<void> S3FileBackend::ComposeStaged(std::string_view uploadID) {
  const std::string id(uploadID);
  // The composed object takes the upload ID itself as its key, which is why PublishStaged has
  // nothing to do.
  auto target = ObjectName(id);
  if (!target) return std::unexpected(target.error());
  auto listed = stagedParts(uploadID);
  if (!listed) return std::unexpected(listed.error());
  // Every part's key is printed on standard output before composing.
  for (const auto& o : *listed) printLine(o.key);
  // An upload with no parts is NotFound rather than an empty object.
  if (listed->empty()) {
    return std::unexpected(FileError{FileError::Kind::NotFound, "no parts found for upload " + id});
  }
  const auto started = std::chrono::steady_clock::now();
  auto composed = composeInto(*target, *listed);
  if (!composed) {
    stdlog::Println("errors pie compose");
    printLine(composed.error().text);
    return composed;
  }
  stdlog::Println(tookLine("Compose", started, id));
  return {};
}

FileResult<std::int64_t> S3FileBackend::StagedSize(std::string_view uploadID) {
  // After composing, the staged file is the object under the upload ID, so its size is that
  // object's size.
  return FileSize(uploadID);
}

FileResult<void> S3FileBackend::PublishStaged(std::string_view /*uploadID*/) {
  return {};  // composed under the file's ID already
}

FileResult<void> S3FileBackend::RemoveStaged(std::string_view uploadID) {
  auto listed = stagedParts(uploadID);
  if (!listed) return std::unexpected(listed.error());
  // Nothing staged is not an error, so removing twice succeeds.
  if (listed->empty()) return {};
  const auto removing = std::chrono::steady_clock::now();
  std::vector<std::string> names;
  names.reserve(listed->size());
  for (const auto& o : *listed) names.push_back(o.key);
  auto removed = removeObjects(names);
  if (!removed) {
    printLine(removed.error().text);
    return removed;
  }
  stdlog::Println(tookLine("Remove", removing, std::string(uploadID)));
  return {};
}

FileResult<void> S3FileBackend::ServeFile(std::string_view key, std::string_view disposition,
                                          const platform::http::Request& /*r*/,
                                          platform::http::Response& w) {
  auto name = ObjectName(key);
  if (!name) return std::unexpected(name.error());
  s3::Params response;
  // When given, the disposition is signed into the URL, so the store sends it back as the
  // Content-Disposition header.
  if (!disposition.empty()) {
    response.emplace_back("response-content-disposition", std::string(disposition));
  }
  auto url = client_->PresignGet(bucket_, *name, kPresignValidity, response);
  if (!url) return std::unexpected(printed(url.error()));
  printLine("Successfully generated presigned URL");
  // 307 keeps the request method when the client follows Location to the store.
  w.SetStatus(307);
  w.Header().Set("Location", *url);
  return {};
}

namespace {

// What the conditional headers decide for an object (304 or 412); none when the request goes
// on. Entity tags are the store's, compared as they are written.
std::optional<int> objectPreconditions(const platform::http::Request& r,
                                       const s3::ObjectInfo& info, std::int64_t modified) {
  const auto& h = r.AllHeaders();
  // A tag list matches on "*" or when the object's tag appears anywhere in the header text, as a
  // substring rather than tag by tag.
  const auto tagMatches = [&](std::string_view list) {
    return list == "*" || list.find(info.etag) != std::string_view::npos;
  };
  // If-Match is checked first and replaces If-Unmodified-Since when present; a failed precondition
  // returns 412 before any 304 check. An unparsable date is ignored.
  if (const auto im = h.Get("If-Match")) {
    if (info.etag.empty() || !tagMatches(*im)) return 412;
  } else if (const auto ius = h.Get("If-Unmodified-Since")) {
    const auto t = platform::http::ParseHttpDate(*ius);
    if (t && modified > *t) return 412;
  }
  if (const auto inm = h.Get("If-None-Match")) {
    if (!info.etag.empty() && tagMatches(*inm)) return 304;
  } else if (const auto ims = h.Get("If-Modified-Since")) {
    const auto t = platform::http::ParseHttpDate(*ims);
    // A zero modification time means the store's date could not be read, so it never produces 304.
    if (t && modified > 0 && modified <= *t) return 304;
  }
  return std::nullopt;
}

// If-Range names the object's tag or its exact modification time, or the whole object is sent.
bool objectRangeAllowed(const platform::http::Request& r, const s3::ObjectInfo& info,
                        std::int64_t modified) {
  const auto ir = r.AllHeaders().Get("If-Range");
  if (!ir) return true;
  // Compared whole, so a weak tag or a list in If-Range never matches and the full object is sent.
  if (!info.etag.empty() && *ir == info.etag) return true;
  const auto t = platform::http::ParseHttpDate(*ir);
  return t && *t == modified;
}

void streamObject(platform::http::Response& w, std::unique_ptr<s3::ObjectReader> reader) {
  w.SetStream([reader = std::move(reader)](platform::http::BodyWriter& out) {
    // The lambda owns the reader, so the object stays open until the response body has been
    // written.
    std::string block(kFileCopyBlock, '\0');
    while (true) {
      auto n = reader->Read(block.data(), block.size());
      if (!n) return out.Abort();  // cut rather than pass a short body off as whole
      if (*n == 0) return;
      // A failed write ends the copy; the output has already gone.
      if (!out.Write(std::string_view(block.data(), *n))) return;
    }
  });
}

}  // namespace

FileResult<void> S3FileBackend::StreamFile(std::string_view key, const platform::http::Request& r,
                                           platform::http::Response& w) {
  namespace http = platform::http;
  auto name = ObjectName(key);
  if (!name) return std::unexpected(name.error());
  auto info = client_->StatObject(bucket_, *name);
  if (!info) return std::unexpected(printed(info.error()));
  // An unreadable store date becomes 0, which leaves out Last-Modified.
  const std::int64_t modified = http::ParseHttpDate(info->lastModified).value_or(0);
  // The validators are set before the precondition check so a 304 response carries them.
  if (modified > 0) w.Header().Set("Last-Modified", http::FormatHttpDate(modified));
  if (!info->etag.empty()) w.Header().Set("ETag", info->etag);
  if (const auto status = objectPreconditions(r, *info, modified)) {
    w.SetStatus(*status);
    if (*status == 412) w.SetBody("412 Precondition Failed\n");
    return {};
  }
  w.Header().Set("Accept-Ranges", "bytes");
  const auto size = static_cast<std::uint64_t>(info->size);
  const std::string_view rangeHeader = r.Header("Range");
  http::RangeRequest rr;
  // Range is ignored when If-Range does not match, leaving rr at its default so the whole object
  // is sent.
  if (!rangeHeader.empty() && objectRangeAllowed(r, *info, modified)) {
    rr = http::ParseByteRanges(rangeHeader, size);
  }
  if (rr.kind == http::RangeRequest::Kind::Malformed ||
      rr.kind == http::RangeRequest::Kind::Unsatisfiable) {
    // 416 states the object's full size in Content-Range.
    w.SetStatus(416);
    w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    w.SetBody("invalid range\n");
    return {};
  }
  // Only a single range is served as 206; a request for several ranges falls through to the whole
  // object with 200. For bytes=0-99 on a 1000-byte object, the store range is 0-99 and
  // Content-Range reads "bytes 0-99/1000".
  if (rr.kind == http::RangeRequest::Kind::Ranges && rr.ranges.size() == 1) {
    const http::ByteRange& br = rr.ranges.front();
    const auto first = static_cast<std::int64_t>(br.start);
    // The store takes an inclusive last byte, hence start plus length minus one.
    const auto last = static_cast<std::int64_t>(br.start + br.length - 1);
    auto reader = client_->OpenObjectRange(bucket_, *name, first, last);
    if (!reader) return std::unexpected(printed(reader.error()));
    w.SetStatus(206);
    w.Header().Set("Content-Range", "bytes " + std::to_string(first) + "-" +
                                        std::to_string(last) + "/" + std::to_string(size));
    streamObject(w, std::move(*reader));
    return {};
  }
  auto reader = client_->OpenObject(bucket_, *name);
  if (!reader) return std::unexpected(printed(reader.error()));
  streamObject(w, std::move(*reader));
  return {};
}

FileResult<void> S3FileBackend::AppendFile(ByteReader& stream, std::string_view path) {
  auto name = ObjectName(path);
  if (!name) return std::unexpected(name.error());
  // The appended bytes are uploaded to a sibling object with the .part suffix, streamed with
  // unknown length, and its size is then read back.
  const std::string part = *name + ".part";
  auto put = client_->PutObjectStream(bucket_, part, bodyOf(stream));
  if (!put) {
    return std::unexpected(FileError{FileError::Kind::Failed,
                                     "unable append the data in the file: " + put.error().Text()});
  }
  auto partInfo = client_->StatObject(bucket_, part);
  if (!partInfo) return std::unexpected(printed(partInfo.error()));
  auto current = client_->StatObject(bucket_, *name);
  // Only a not-found answer means the target is new; any other stat error fails the append.
  if (!current && current.error().NotFound()) {
    // Nothing to append to yet: the appended bytes are the whole file.
    auto copied = client_->CopyLargeObject(bucket_, part, *name, partInfo->size);
    if (!copied) return std::unexpected(printed(copied.error()));
    return {};
  }
  if (!current) return std::unexpected(printed(current.error()));
  // composeInto copies from each info's key, so the target's own object name is set here.
  current->key = *name;
  // The current object followed by the new part is composed into the target, so the new bytes land
  // at its end.
  auto composed = composeInto(*name, {*current, *partInfo});
  if (!composed) {
    printLine(composed.error().text);
    return composed;
  }
  return {};
}

}  // namespace orvalis
