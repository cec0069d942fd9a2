// A small S3 client: static keys, Signature Version 4 signed by us, plain HTTP or TLS. Bodies are
// streamed in both directions; nothing here holds an object in memory. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/s3/objects.h"
#include "platform/s3/sigv4.h"
#include "platform/s3/transport.h"

namespace platform::s3 {

template <class T>
using Result = std::expected<T, S3Error>;

struct ClientConfig {
  std::string endpoint;  // host or address with an optional port; no scheme, no path
  std::string accessKey;
  std::string secretKey;
  bool secure = false;  // TLS towards the store
  std::string region;   // empty: asked of the store per bucket, "us-east-1" when it does not say
};

// Limits of the S3 protocol that callers plan around.
inline constexpr std::int64_t kMinPartSize = 5LL * 1024 * 1024;
inline constexpr std::int64_t kMaxPutSize = 5LL * 1024 * 1024 * 1024;  // one PUT, one copy
inline constexpr int kMaxParts = 10000;

// A GET whose body the caller pulls block by block.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  // Up to n bytes: the count, 0 at the end, or the error text.
  virtual std::expected<std::size_t, std::string> Read(char* buf, std::size_t n) = 0;
  // The object's length as the store announced it, -1 when it did not.
  virtual std::int64_t Size() const = 0;
};

class Client {
 public:
  // Checks the endpoint; sends nothing.
  static Result<std::unique_ptr<Client>> New(ClientConfig config);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<void> MakeBucket(const std::string& bucket);
  Result<void> RemoveBucket(const std::string& bucket);

  // One PUT of exactly `size` bytes read from body (up to 5 GiB; larger sizes go as a multipart
  // upload of parts streamed straight from body). Returns the ETag.
  Result<std::string> PutObject(const std::string& bucket, const std::string& key,
                                const BodyReader& body, std::int64_t size);
  // A body of unknown length: one PUT when it ends within the first part, else a multipart upload
  // whose parts (8 MiB and growing) are held in memory one at a time. Returns the ETag.
  Result<std::string> PutObjectStream(const std::string& bucket, const std::string& key,
                                      const BodyReader& body);

  Result<ObjectInfo> StatObject(const std::string& bucket, const std::string& key);
  // The whole object into sink, block by block.
  Result<void> GetObject(const std::string& bucket, const std::string& key, const BodySink& sink);
  // Starts a GET and returns once the store has answered; a missing object fails here.
  Result<std::unique_ptr<ObjectReader>> OpenObject(const std::string& bucket,
                                                   const std::string& key);
  // The same for the inclusive byte range [first, last] of the object.
  Result<std::unique_ptr<ObjectReader>> OpenObjectRange(const std::string& bucket,
                                                        const std::string& key, std::int64_t first,
                                                        std::int64_t last);

  // Server-side copy inside one bucket (objects up to 5 GiB; see CopyLargeObject).
  Result<void> CopyObject(const std::string& bucket, const std::string& srcKey,
                          const std::string& dstKey);
  // Server-side copy of an object of any size, as ranged part copies above 5 GiB.
  Result<void> CopyLargeObject(const std::string& bucket, const std::string& srcKey,
                               const std::string& dstKey, std::int64_t size);

  Result<std::string> CreateMultipartUpload(const std::string& bucket, const std::string& key);
  Result<std::string> UploadPart(const std::string& bucket, const std::string& key,
                                 const std::string& uploadId, int partNumber,
                                 const BodyReader& body, std::int64_t size);
  // One part copied from srcKey, whole or the inclusive byte range [first, last].
  Result<std::string> UploadPartCopy(const std::string& bucket, const std::string& key,
                                     const std::string& uploadId, int partNumber,
                                     const std::string& srcKey,
                                     std::optional<std::pair<std::int64_t, std::int64_t>> range);
  Result<void> CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                       const std::string& uploadId,
                                       const std::vector<CompletedPart>& parts);
  Result<void> AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                    const std::string& uploadId);

  // Removing a missing object succeeds. bypassGovernance asks the store to ignore a governance
  // retention (it still checks that the caller may).
  Result<void> RemoveObject(const std::string& bucket, const std::string& key,
                            bool bypassGovernance = false);
  // One batch request per 1000 keys; the keys it could not remove.
  Result<std::vector<DeleteFailure>> RemoveObjects(const std::string& bucket,
                                                   const std::vector<std::string>& keys);

  // One page of a recursive listing by prefix.
  Result<ListPage> ListObjectsV2(const std::string& bucket, const std::string& prefix,
                                 const std::string& continuationToken, int maxKeys = 1000);
  // Every object below the prefix, following continuations.
  Result<std::vector<ObjectInfo>> ListAll(const std::string& bucket, const std::string& prefix,
                                          int pageSize = 1000);

  // Every multipart upload below the prefix that was neither completed nor aborted.
  Result<std::vector<PendingUpload>> ListPendingUploads(const std::string& bucket,
                                                        const std::string& prefix);

  // A GET address any HTTP client can fetch until it expires; responseParams are the store's
  // response-* overrides (response-content-disposition, response-content-type ...).
  Result<std::string> PresignGet(const std::string& bucket, const std::string& key,
                                 std::chrono::seconds expires, const Params& responseParams);

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  Client(Token, ClientConfig config, std::string host);  // through New only

 private:
  Result<std::string> regionFor(const std::string& bucket);
  Result<std::unique_ptr<ObjectReader>> openObject(const std::string& bucket,
                                                   const std::string& key, Params headers);
  Result<HttpRequest> signedRequest(const std::string& method, const std::string& bucket,
                                    const std::string& key, Params query, Params headers,
                                    std::string payloadHash);
  Result<HttpResponse> send(const HttpRequest& req, const BodySink& sink = {});
  Result<std::string> putParts(const std::string& bucket, const std::string& key,
                               const BodyReader& body, std::int64_t size);
  Result<std::string> finishUpload(const std::string& bucket, const std::string& key,
                                   const std::string& uploadId,
                                   const std::vector<CompletedPart>& parts);
  Result<void> removeEach(const std::string& bucket, const std::vector<std::string>& keys,
                          std::vector<DeleteFailure>& failures);

  ClientConfig config_;
  std::string host_;  // the Host header: the endpoint without a default port
  Transport transport_;
  std::mutex regionMutex_;
  std::map<std::string, std::string> regions_;  // bucket -> region found
};

}  // namespace platform::s3
