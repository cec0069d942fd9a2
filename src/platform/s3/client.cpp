// The S3 operations: each builds a path-style request, signs it with our signer and reads the
// store's answer. Streamed bodies are sent with an unsigned payload; small XML bodies are hashed.
#include "platform/s3/client.h"

#include <algorithm>
#include <cstring>

#include "platform/s3/xml.h"

namespace platform::s3 {
namespace {

// The buffer PutObjectStream reads into, and so the size of its first thousand parts: 8 MiB.
constexpr std::int64_t kStreamPartSize = 8LL * 1024 * 1024;
// The smallest part putParts uses for a body of known length: 64 MiB.
constexpr std::int64_t kLargePartSize = 64LL * 1024 * 1024;
// Keys per batch delete request.
constexpr std::size_t kDeleteBatch = 1000;
// Signs the location query, MakeBucket when no region is configured, and any bucket whose location
// the store will not give.
constexpr char kDefaultRegion[] = "us-east-1";

// Status 0 marks a failure with no answer from the store; removeEach stops on it.
S3Error transportError(const TransportError& e) { return S3Error{0, "", e.text}; }

S3Error malformed(long status, std::string_view what) {
  return S3Error{status, "", "malformed answer from the store: " + std::string(what)};
}

// The error of a non-2xx answer, from its XML body where there is one.
S3Error errorFromResponse(const HttpResponse& res) {
  // An XML error body wins; HEAD answers carry no body, hence the fixed texts for 404 and 403
  // below.
  if (auto e = xml::ParseError(res.body)) {
    e->status = res.status;
    return *e;
  }
  if (res.status == 404) return S3Error{404, "NoSuchKey", "The specified key does not exist."};
  if (res.status == 403) return S3Error{403, "AccessDenied", "Access Denied"};
  return S3Error{res.status, "", "HTTP status " + std::to_string(res.status)};
}

// Letters, digits, '-', '.' and '_' only, which rules out '@', '/' and ':' and so user parts,
// paths and schemes.
bool validHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool validPort(std::string_view port) {
  // Five digits at most before atol, so the value cannot overflow; "0" and "65536" fail the range,
  // while "08080" passes as 8080.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long n = std::atol(std::string(port).c_str());
  return n >= 1 && n <= 65535;
}

// Splits "host", "host:port" or "[v6]:port"; none for anything else (a scheme, a path, a user).
std::optional<std::pair<std::string, std::string>> splitEndpoint(std::string_view ep) {
  std::string_view host = ep;
  std::string_view port;
  // "[::1]:9000" keeps the brackets in the host and gives port "9000"; "[::1]" alone gives an
  // empty port.
  if (ep.starts_with('[')) {
    const auto close = ep.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = ep.substr(0, close + 1);
    const std::string_view rest = ep.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (!validPort(port)) return std::nullopt;
    }
    const std::string_view inner = host.substr(1, host.size() - 2);
    // Only hex digits, ':' and '.' between the brackets; "[]" is refused.
    if (inner.empty() ||
        inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::make_pair(std::string(host), std::string(port));
  }
  const auto colon = ep.rfind(':');
  if (colon != std::string_view::npos) {
    host = ep.substr(0, colon);
    port = ep.substr(colon + 1);
    if (!validPort(port)) return std::nullopt;
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), validHostChar)) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

std::string objectPath(const std::string& bucket, const std::string& key) {
  // Path style: the bucket alone for an empty key, which bucket-level requests use.
  return EncodePath(key.empty() ? bucket : bucket + "/" + key);
}

std::string copySource(const std::string& bucket, const std::string& key) {
  return UriEncode("/" + bucket + "/" + key, true);
}

// Hands out at most `limit` bytes of body and fails when it ends sooner, so a PUT announces and
// sends exactly the length it was given.
class ExactReader {
 public:
  // Keeps a reference to body, so the caller's reader must outlive it; every caller keeps both on
  // its stack until send returns.
  ExactReader(const BodyReader& body, std::int64_t limit) : body_(body), left_(limit) {}
  std::expected<std::size_t, std::string> operator()(char* buf, std::size_t n) {
    // Once the limit is handed out it reports the end without calling body, so no byte past the
    // limit is read.
    if (left_ == 0) return 0;
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(n)));
    auto got = body_(buf, want);
    if (!got) return got;
    // A body that ends early becomes an error, not a short upload that would disagree with
    // bodySize.
    if (*got == 0) {
      return std::unexpected("the body ended " + std::to_string(left_) + " bytes short");
    }
    left_ -= static_cast<std::int64_t>(*got);
    return got;
  }

 private:
  const BodyReader& body_;
  std::int64_t left_;
};

// Fills buf from body until it is full or the body ends; the count read.
std::expected<std::size_t, std::string> fill(const BodyReader& body, std::string& buf) {
  std::size_t have = 0;
  // One read may return fewer bytes than asked, so it loops; a result below buf.size() means the
  // body ended.
  while (have < buf.size()) {
    auto got = body(buf.data() + have, buf.size() - have);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

BodyReader memoryReader(const std::string& data, std::size_t size) {
  // The offset sits in a shared_ptr so copies of the returned function share one position; data is
  // held by reference and must stay alive, unchanged, while the reader is used.
  auto offset = std::make_shared<std::size_t>(0);
  return
      [&data, size, offset](char* buf, std::size_t n) -> std::expected<std::size_t, std::string> {
        // After size bytes each call returns 0, the end of the body.
        const std::size_t take = std::min(n, size - *offset);
        std::memcpy(buf, data.data() + *offset, take);
        *offset += take;
        return take;
      };
}

class StreamObjectReader final : public ObjectReader {
 public:
  explicit StreamObjectReader(std::unique_ptr<ResponseStream> stream) : stream_(std::move(stream)) {
    const std::string len = stream_->Head().Header("content-length");
    // No content-length gives -1; an unparsable one gives 0.
    size_ = len.empty() ? -1 : std::strtoll(len.c_str(), nullptr, 10);
  }
  std::expected<std::size_t, std::string> Read(char* buf, std::size_t n) override {
    return stream_->Read(buf, n);
  }
  std::int64_t Size() const override { return size_; }

 private:
  std::unique_ptr<ResponseStream> stream_;
  std::int64_t size_ = -1;
};

}  // namespace

std::string S3Error::Text() const {
  // Code "NoSuchKey" with a message gives "NoSuchKey: <message>"; with neither, "HTTP status 404".
  if (!code.empty() && !message.empty()) return code + ": " + message;
  if (!code.empty()) return code;
  if (!message.empty()) return message;
  return "HTTP status " + std::to_string(status);
}

Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
  // The endpoint is checked once here; every request later builds its URL from host_.
  const auto parts = splitEndpoint(config.endpoint);
  if (!parts) {
    return std::unexpected(S3Error{0, "InvalidEndpoint",
                                   "endpoint must be a host name or address with an optional port, "
                                   "without scheme or path: \"" +
                                       config.endpoint + "\""});
  }
  const std::string defaultPort = config.secure ? "443" : "80";
  // Clients leave a default port out of Host, so presigned addresses must be signed without it.
  std::string host = parts->second.empty() || parts->second == defaultPort
                         ? parts->first
                         : parts->first + ":" + parts->second;
  return std::make_unique<Client>(Token{}, std::move(config), std::move(host));
}

Client::Client(Token, ClientConfig config, std::string host)
    : config_(std::move(config)), host_(std::move(host)) {}

Client::~Client() = default;

Result<std::string> Client::regionFor(const std::string& bucket) {
  // A configured region is used for every bucket without asking the store.
  if (!config_.region.empty()) return config_.region;
  {
    const std::lock_guard lock(regionMutex_);
    // The cache lock is released during the request, so two threads may both ask; both write the
    // same answer.
    if (auto it = regions_.find(bucket); it != regions_.end()) return it->second;
  }
  std::string region = kDefaultRegion;
  // GET ?location on the bucket, signed in the default region since the bucket's own is not yet
  // known.
  SigningRequest sreq{
      "GET", host_, objectPath(bucket, ""), {{"location", ""}}, {}, std::string(kEmptyPayloadHash)};
  HttpRequest req;
  req.url = std::string(config_.secure ? "https://" : "http://") + host_ + sreq.path + "?" +
            CanonicalQuery(sreq.query);
  req.headers = Sign(sreq, {config_.accessKey, config_.secretKey}, Scope{kDefaultRegion, "s3"},
                     std::chrono::system_clock::now());
  req.headers.emplace_back("Host", host_);
  auto res = transport_.Perform(req);
  if (!res) return std::unexpected(transportError(res.error()));
  // Any non-2xx answer, or an empty or unreadable location, leaves the default.
  if (res->status >= 200 && res->status < 300) {
    const auto found = xml::ParseLocation(res->body);
    // "EU" is the older name S3 gives for eu-west-1.
    if (found && !found->empty()) region = *found == "EU" ? "eu-west-1" : *found;
  }
  // Any answer settles it; a store that refuses the question is asked in the default region.
  const std::lock_guard lock(regionMutex_);
  // Cached until RemoveBucket drops it, the default included.
  regions_[bucket] = region;
  return region;
}

// The given headers are both signed and sent; the query string in the URL comes from the same
// CanonicalQuery the signature covers, so the two match.
Result<HttpRequest> Client::signedRequest(const std::string& method, const std::string& bucket,
                                          const std::string& key, Params query, Params headers,
                                          std::string payloadHash) {
  auto region = regionFor(bucket);
  if (!region) return std::unexpected(region.error());
  SigningRequest sreq{method,
                      host_,
                      objectPath(bucket, key),
                      std::move(query),
                      std::move(headers),
                      std::move(payloadHash)};
  HttpRequest req;
  req.method = method;
  req.url = std::string(config_.secure ? "https://" : "http://") + host_ + sreq.path;
  if (!sreq.query.empty()) req.url += "?" + CanonicalQuery(sreq.query);
  req.headers = sreq.headers;
  for (auto& h : Sign(sreq, {config_.accessKey, config_.secretKey}, Scope{*region, "s3"},
                      std::chrono::system_clock::now())) {
    req.headers.push_back(std::move(h));
  }
  // Host goes in after signing; the signature covers host_ through sreq.
  req.headers.emplace_back("Host", host_);
  return req;
}

Result<HttpResponse> Client::send(const HttpRequest& req, const BodySink& sink) {
  auto res = transport_.Perform(req, sink);
  if (!res) return std::unexpected(transportError(res.error()));
  // Any answer outside 2xx becomes an S3Error built from its body.
  if (res->status < 200 || res->status >= 300) return std::unexpected(errorFromResponse(*res));
  return std::move(*res);
}

Result<void> Client::MakeBucket(const std::string& bucket) {
  // Signed without regionFor: the bucket does not exist yet, so its location cannot be asked.
  SigningRequest sreq{"PUT", host_, objectPath(bucket, ""), {}, {}, std::string(kEmptyPayloadHash)};
  HttpRequest req;
  req.method = "PUT";
  req.url = std::string(config_.secure ? "https://" : "http://") + host_ + sreq.path;
  const std::string region = config_.region.empty() ? kDefaultRegion : config_.region;
  req.headers = Sign(sreq, {config_.accessKey, config_.secretKey}, Scope{region, "s3"},
                     std::chrono::system_clock::now());
  req.headers.emplace_back("Host", host_);
  auto res = send(req);
  if (!res) return std::unexpected(res.error());
  return {};
}

Result<void> Client::RemoveBucket(const std::string& bucket) {
  auto req = signedRequest("DELETE", bucket, "", {}, {}, std::string(kEmptyPayloadHash));
  if (!req) return std::unexpected(req.error());
  auto res = send(*req);
  if (!res) return std::unexpected(res.error());
  // Dropping the cached region makes a bucket of the same name made elsewhere be asked again.
  const std::lock_guard lock(regionMutex_);
  regions_.erase(bucket);
  return {};
}

Result<std::string> Client::PutObject(const std::string& bucket, const std::string& key,
                                      const BodyReader& body, std::int64_t size) {
  // A negative size means unknown length; above kMaxPutSize the body goes as a multipart upload;
  // otherwise one PUT with an unsigned payload and exactly size bytes.
  if (size < 0) return PutObjectStream(bucket, key, body);
  if (size > kMaxPutSize) return putParts(bucket, key, body, size);
  auto req = signedRequest("PUT", bucket, key, {}, {}, std::string(kUnsignedPayload));
  if (!req) return std::unexpected(req.error());
  ExactReader exact(body, size);
  // Captures exact by reference; it lives until send returns.
  req->bodyReader = [&exact](char* buf, std::size_t n) { return exact(buf, n); };
  req->bodySize = size;
  auto res = send(*req);
  if (!res) return std::unexpected(res.error());
  return res->Header("etag");
}

Result<std::string> Client::PutObjectStream(const std::string& bucket, const std::string& key,
                                            const BodyReader& body) {
  std::string buf(static_cast<std::size_t>(kStreamPartSize), '\0');
  auto first = fill(body, buf);
  if (!first) return std::unexpected(S3Error{0, "", first.error()});
  // A first read shorter than the buffer means the whole body is in hand, so it goes as one PUT of
  // known size.
  if (*first < buf.size()) {
    return PutObject(bucket, key, memoryReader(buf, *first), static_cast<std::int64_t>(*first));
  }
  // The body is longer than one part: S3 refuses chunked PUTs, so it goes as a multipart upload.
  auto uploadId = CreateMultipartUpload(bucket, key);
  if (!uploadId) return std::unexpected(uploadId.error());
  std::vector<CompletedPart> parts;
  std::size_t have = *first;
  // Each pass uploads what the buffer holds; the loop also ends when a full buffer is followed by
  // an empty read.
  while (have > 0) {
    // Part numbers start at 1.
    const int number = static_cast<int>(parts.size()) + 1;
    if (number > kMaxParts) {
      AbortMultipartUpload(bucket, key, *uploadId);
      return std::unexpected(S3Error{0, "EntityTooLarge", "the stream exceeds the largest object"});
    }
    auto etag = UploadPart(bucket, key, *uploadId, number, memoryReader(buf, have),
                           static_cast<std::int64_t>(have));
    if (!etag) {
      AbortMultipartUpload(bucket, key, *uploadId);
      return std::unexpected(etag.error());
    }
    parts.push_back({number, *etag});
    if (have < buf.size()) break;
    // Parts double every thousand so that 10000 parts reach far beyond any disk.
    if (number % 1000 == 0) buf.resize(buf.size() * 2);
    auto next = fill(body, buf);
    if (!next) {
      AbortMultipartUpload(bucket, key, *uploadId);
      return std::unexpected(S3Error{0, "", next.error()});
    }
    have = *next;
  }
  return finishUpload(bucket, key, *uploadId, parts);
}

Result<std::string> Client::putParts(const std::string& bucket, const std::string& key,
                                     const BodyReader& body, std::int64_t size) {
  // byCount is the smallest part that fits the body into kMaxParts parts; a 200 MiB body goes as
  // parts of 64, 64, 64 and 8 MiB.
  const std::int64_t byCount = (size + kMaxParts - 1) / kMaxParts;
  const std::int64_t partSize = std::max(kLargePartSize, byCount);
  auto uploadId = CreateMultipartUpload(bucket, key);
  if (!uploadId) return std::unexpected(uploadId.error());
  std::vector<CompletedPart> parts;
  for (std::int64_t offset = 0; offset < size; offset += partSize) {
    const std::int64_t len = std::min(partSize, size - offset);
    // Parts read the one body in order; the ExactReader makes each take exactly len bytes, so a
    // short body fails the part it ends in.
    ExactReader exact(body, len);
    auto etag = UploadPart(
        bucket, key, *uploadId, static_cast<int>(parts.size()) + 1,
        [&exact](char* buf, std::size_t n) { return exact(buf, n); }, len);
    if (!etag) {
      AbortMultipartUpload(bucket, key, *uploadId);
      return std::unexpected(etag.error());
    }
    // parts.size() is read before the push, so the number matches the one uploaded.
    parts.push_back({static_cast<int>(parts.size()) + 1, *etag});
  }
  return finishUpload(bucket, key, *uploadId, parts);
}

Result<std::string> Client::finishUpload(const std::string& bucket, const std::string& key,
                                         const std::string& uploadId,
                                         const std::vector<CompletedPart>& parts) {
  // A failed completion aborts the upload so its parts are not left stored; success gives an empty
  // string, not an ETag.
  auto done = CompleteMultipartUpload(bucket, key, uploadId, parts);
  if (!done) {
    AbortMultipartUpload(bucket, key, uploadId);
    return std::unexpected(done.error());
  }
  return std::string();
}

Result<ObjectInfo> Client::StatObject(const std::string& bucket, const std::string& key) {
  auto req = signedRequest("HEAD", bucket, key, {}, {}, std::string(kEmptyPayloadHash));
  if (!req) return std::unexpected(req.error());
  auto res = send(*req);
  if (!res) return std::unexpected(res.error());
  ObjectInfo info;
  info.key = key;
  const std::string len = res->Header("content-length");
  // No content-length gives size 0.
  info.size = len.empty() ? 0 : std::strtoll(len.c_str(), nullptr, 10);
  info.etag = res->Header("etag");
  info.lastModified = res->Header("last-modified");
  info.contentType = res->Header("content-type");
  return info;
}

Result<void> Client::GetObject(const std::string& bucket, const std::string& key,
                               const BodySink& sink) {
  auto req = signedRequest("GET", bucket, key, {}, {}, std::string(kEmptyPayloadHash));
  if (!req) return std::unexpected(req.error());
  auto res = send(*req, sink);
  if (!res) return std::unexpected(res.error());
  return {};
}

Result<std::unique_ptr<ObjectReader>> Client::OpenObject(const std::string& bucket,
                                                         const std::string& key) {
  return openObject(bucket, key, {});
}

Result<std::unique_ptr<ObjectReader>> Client::OpenObjectRange(const std::string& bucket,
                                                              const std::string& key,
                                                              std::int64_t first,
                                                              std::int64_t last) {
  // Both ends are inclusive: first 0 and last 99 ask for 100 bytes.
  return openObject(bucket, key,
                    {{"range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}});
}

Result<std::unique_ptr<ObjectReader>> Client::openObject(const std::string& bucket,
                                                         const std::string& key, Params headers) {
  auto req =
      signedRequest("GET", bucket, key, {}, std::move(headers), std::string(kEmptyPayloadHash));
  if (!req) return std::unexpected(req.error());
  auto stream = transport_.Open(*req);
  if (!stream) return std::unexpected(transportError(stream.error()));
  const long status = (*stream)->Head().status;
  if (status < 200 || status >= 300) {
    // A failed answer's body is drained before the error is built from Head().
    auto drained = (*stream)->Drain();
    if (!drained) return std::unexpected(transportError(drained.error()));
    return std::unexpected(errorFromResponse((*stream)->Head()));
  }
  // The reader owns the stream and takes its size from content-length, -1 without one.
  return std::make_unique<StreamObjectReader>(std::move(*stream));
}

Result<void> Client::CopyObject(const std::string& bucket, const std::string& srcKey,
                                const std::string& dstKey) {
  auto req =
      signedRequest("PUT", bucket, dstKey, {}, {{"x-amz-copy-source", copySource(bucket, srcKey)}},
                    std::string(kEmptyPayloadHash));
  if (!req) return std::unexpected(req.error());
  req->bodySize = 0;  // sent as Content-Length: 0, which copies need
  auto res = send(*req);
  if (!res) return std::unexpected(res.error());
  // A copy can fail after the store has answered 200.
  if (auto e = xml::ParseError(res->body)) {
    e->status = res->status;
    return std::unexpected(*e);
  }
  // A 200 answer without a copy ETag counts as malformed.
  if (!xml::ParseCopyETag(res->body)) return std::unexpected(malformed(res->status, "copy"));
  return {};
}

Result<void> Client::CopyLargeObject(const std::string& bucket, const std::string& srcKey,
                                     const std::string& dstKey, std::int64_t size) {
  if (size <= kMaxPutSize) return CopyObject(bucket, srcKey, dstKey);
  // count is the fewest copies of at most kMaxPutSize; chunk spreads the size evenly, so 2.5 times
  // kMaxPutSize copies as three parts of about 0.83 times each rather than 1, 1 and 0.5.
  const std::int64_t count = (size + kMaxPutSize - 1) / kMaxPutSize;
  const std::int64_t chunk = (size + count - 1) / count;  // even chunks: none falls below 5 MiB
  auto uploadId = CreateMultipartUpload(bucket, dstKey);
  if (!uploadId) return std::unexpected(uploadId.error());
  std::vector<CompletedPart> parts;
  for (std::int64_t first = 0; first < size; first += chunk) {
    // Ranges are inclusive, so the last byte of a chunk is one below the next chunk's first.
    const std::int64_t last = std::min(size, first + chunk) - 1;
    const int number = static_cast<int>(parts.size()) + 1;
    auto etag =
        UploadPartCopy(bucket, dstKey, *uploadId, number, srcKey, std::make_pair(first, last));
    if (!etag) {
      AbortMultipartUpload(bucket, dstKey, *uploadId);
      return std::unexpected(etag.error());
    }
    parts.push_back({number, *etag});
  }
  auto done = finishUpload(bucket, dstKey, *uploadId, parts);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::string> Client::CreateMultipartUpload(const std::string& bucket,
                                                  const std::string& key) {
  // POST ?uploads; the id it returns is what every later part, completion and abort names.
  auto req =
      signedRequest("POST", bucket, key, {{"uploads", ""}}, {}, std::string(kEmptyPayloadHash));
  if (!req) return std::unexpected(req.error());
  auto res = send(*req);
  if (!res) return std::unexpected(res.error());
  auto id = xml::ParseUploadId(res->body);
  if (!id) return std::unexpected(malformed(res->status, "multipart upload without an id"));
  return *id;
}

Result<std::string> Client::UploadPart(const std::string& bucket, const std::string& key,
                                       const std::string& uploadId, int partNumber,
                                       const BodyReader& body, std::int64_t size) {
  // An unsigned payload lets the part stream without being read twice to hash it; the store's ETag
  // header is required.
  auto req = signedRequest("PUT", bucket, key,
                           {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}}, {},
                           std::string(kUnsignedPayload));
  if (!req) return std::unexpected(req.error());
  ExactReader exact(body, size);
  req->bodyReader = [&exact](char* buf, std::size_t n) { return exact(buf, n); };
  req->bodySize = size;
  auto res = send(*req);
  if (!res) return std::unexpected(res.error());
  std::string etag = res->Header("etag");
  if (etag.empty()) return std::unexpected(malformed(res->status, "part without an ETag"));
  return etag;
}

Result<std::string> Client::UploadPartCopy(
    const std::string& bucket, const std::string& key, const std::string& uploadId, int partNumber,
    const std::string& srcKey, std::optional<std::pair<std::int64_t, std::int64_t>> range) {
  Params headers{{"x-amz-copy-source", copySource(bucket, srcKey)}};
  if (range) {
    // Inclusive byte range of the source, as in OpenObjectRange.
    headers.emplace_back("x-amz-copy-source-range", "bytes=" + std::to_string(range->first) + "-" +
                                                        std::to_string(range->second));
  }
  auto req = signedRequest("PUT", bucket, key,
                           {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}},
                           std::move(headers), std::string(kEmptyPayloadHash));
  if (!req) return std::unexpected(req.error());
  req->bodySize = 0;
  auto res = send(*req);
  if (!res) return std::unexpected(res.error());
  if (auto e = xml::ParseError(res->body)) {
    e->status = res->status;
    return std::unexpected(*e);
  }
  auto etag = xml::ParseCopyETag(res->body);
  // An empty ETag counts as malformed too.
  if (!etag || etag->empty()) return std::unexpected(malformed(res->status, "part copy"));
  return *etag;
}

Result<void> Client::CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                             const std::string& uploadId,
                                             const std::vector<CompletedPart>& parts) {
  const std::string body = xml::CompleteMultipartBody(parts);
  // The completion body is small and in memory, so it is hashed and signed rather than sent
  // unsigned.
  auto req = signedRequest("POST", bucket, key, {{"uploadId", uploadId}}, {}, HexSha256(body));
  if (!req) return std::unexpected(req.error());
  req->body = body;
  auto res = send(*req);
  if (!res) return std::unexpected(res.error());
  // The store may answer 200 and report the failure (EntityTooSmall ...) in the body.
  if (auto e = xml::ParseError(res->body)) {
    e->status = res->status;
    return std::unexpected(*e);
  }
  return {};
}

Result<void> Client::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                          const std::string& uploadId) {
  // Callers here ignore its result: an abort is made only on a path already failing.
  auto req = signedRequest("DELETE", bucket, key, {{"uploadId", uploadId}}, {},
                           std::string(kEmptyPayloadHash));
  if (!req) return std::unexpected(req.error());
  auto res = send(*req);
  if (!res) return std::unexpected(res.error());
  return {};
}

Result<void> Client::RemoveObject(const std::string& bucket, const std::string& key,
                                  bool bypassGovernance) {
  Params headers;
  // The header is sent only when asked for, and is then signed with the rest.
  if (bypassGovernance) headers.emplace_back("x-amz-bypass-governance-retention", "true");
  auto req =
      signedRequest("DELETE", bucket, key, {}, std::move(headers), std::string(kEmptyPayloadHash));
  if (!req) return std::unexpected(req.error());
  auto res = send(*req);
  // A missing key counts as removed, so deleting twice succeeds.
  if (!res && !(res.error().status == 404 && res.error().code == "NoSuchKey")) {
    return std::unexpected(res.error());
  }
  return {};
}

Result<void> Client::removeEach(const std::string& bucket, const std::vector<std::string>& keys,
                                std::vector<DeleteFailure>& failures) {
  for (const auto& key : keys) {
    auto done = RemoveObject(bucket, key);
    if (!done) {
      // A store that cannot be reached stops the whole removal; other failures are kept per key
      // and the loop goes on.
      if (done.error().status == 0) return std::unexpected(done.error());  // store unreachable
      failures.push_back({key, done.error().code, done.error().message});
    }
  }
  return {};
}

Result<std::vector<DeleteFailure>> Client::RemoveObjects(const std::string& bucket,
                                                         const std::vector<std::string>& keys) {
  std::vector<DeleteFailure> failures;
  // 2500 keys go as batches of 1000, 1000 and 500.
  for (std::size_t at = 0; at < keys.size(); at += kDeleteBatch) {
    const std::vector<std::string> batch(
        keys.begin() + static_cast<std::ptrdiff_t>(at),
        keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), at + kDeleteBatch)));
    const std::string body = xml::DeleteBody(batch);
    auto req = signedRequest("POST", bucket, "", {{"delete", ""}},
                             {{"Content-MD5", Base64Md5(body)}}, HexSha256(body));
    if (!req) return std::unexpected(req.error());
    req->body = body;
    auto res = send(*req);
    const auto result = res ? xml::ParseDeleteResult(res->body) : std::nullopt;
    std::vector<std::string> retry;
    // A failed or unreadable batch answer retries every key of the batch one by one; otherwise
    // only the keys the store reported, so failures holds just those that fail again.
    if (!result) {
      retry = batch;  // the store has no batch delete, or refused this one
    } else {
      for (const auto& f : *result) retry.push_back(f.key);
    }
    auto each = removeEach(bucket, retry, failures);
    if (!each) return std::unexpected(each.error());
  }
  return failures;
}

Result<ListPage> Client::ListObjectsV2(const std::string& bucket, const std::string& prefix,
                                       const std::string& continuationToken, int maxKeys) {
  Params query{{"list-type", "2"}, {"prefix", prefix}, {"max-keys", std::to_string(maxKeys)}};
  // The first page goes without a token.
  if (!continuationToken.empty()) query.emplace_back("continuation-token", continuationToken);
  auto req = signedRequest("GET", bucket, "", std::move(query), {}, std::string(kEmptyPayloadHash));
  if (!req) return std::unexpected(req.error());
  auto res = send(*req);
  if (!res) return std::unexpected(res.error());
  auto page = xml::ParseListV2(res->body);
  if (!page) return std::unexpected(malformed(res->status, "listing"));
  return *page;
}

Result<std::vector<ObjectInfo>> Client::ListAll(const std::string& bucket,
                                                const std::string& prefix, int pageSize) {
  std::vector<ObjectInfo> all;
  std::string token;
  while (true) {
    auto page = ListObjectsV2(bucket, prefix, token, pageSize);
    if (!page) return std::unexpected(page.error());
    for (auto& o : page->objects) all.push_back(std::move(o));
    if (!page->truncated) return all;
    // An empty or repeated token would ask for the same page forever, so it ends as an error.
    if (page->nextToken.empty() || page->nextToken == token) {
      return std::unexpected(malformed(200, "truncated listing without a continuation"));
    }
    token = page->nextToken;
  }
}

Result<std::vector<PendingUpload>> Client::ListPendingUploads(const std::string& bucket,
                                                              const std::string& prefix) {
  std::vector<PendingUpload> all;
  std::string keyMarker, idMarker;
  while (true) {
    Params query{{"uploads", ""}, {"prefix", prefix}};
    if (!keyMarker.empty()) query.emplace_back("key-marker", keyMarker);
    if (!idMarker.empty()) query.emplace_back("upload-id-marker", idMarker);
    auto req =
        signedRequest("GET", bucket, "", std::move(query), {}, std::string(kEmptyPayloadHash));
    if (!req) return std::unexpected(req.error());
    auto res = send(*req);
    if (!res) return std::unexpected(res.error());
    auto page = xml::ParseMultipartUploads(res->body);
    if (!page) return std::unexpected(malformed(res->status, "upload listing"));
    for (auto& u : page->uploads) all.push_back(std::move(u));
    if (!page->truncated) return all;
    // Markers that did not move would repeat the same page forever.
    if (page->nextKeyMarker == keyMarker && page->nextUploadIdMarker == idMarker) {
      return std::unexpected(malformed(200, "truncated upload listing without a continuation"));
    }
    keyMarker = std::move(page->nextKeyMarker);
    idMarker = std::move(page->nextUploadIdMarker);
  }
}

Result<std::string> Client::PresignGet(const std::string& bucket, const std::string& key,
                                       std::chrono::seconds expires, const Params& responseParams) {
  auto region = regionFor(bucket);
  if (!region) return std::unexpected(region.error());
  // Any response parameters are signed into the query; the payload is unsigned since the signature
  // is made before any request exists.
  const SigningRequest sreq{"GET",          host_, objectPath(bucket, key),
                            responseParams, {},    std::string(kUnsignedPayload)};
  const std::string query =
      PresignQuery(sreq, {config_.accessKey, config_.secretKey}, Scope{*region, "s3"},
                   std::chrono::system_clock::now(), static_cast<long>(expires.count()));
  // host_ lacks a default port, matching the Host a client sends for this URL.
  return std::string(config_.secure ? "https://" : "http://") + host_ + sreq.path + "?" + query;
}

}  // namespace platform::s3
