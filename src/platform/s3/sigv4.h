// AWS Signature Version 4 for S3 requests: the Authorization header of ordinary requests and the
// query of presigned addresses. Pure functions over our own request description, so the signer is
// tested against published vectors without any network.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::s3 {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string accessKey;
  std::string secretKey;
};

// Where a signature applies: the region and service of the credential scope.
struct Scope {
  std::string region = "us-east-1";
  std::string service = "s3";
};

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of no bytes, the payload hash of bodiless requests.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One request as the signer sees it. `path` is the URI path exactly as it goes on the wire
// (already percent-encoded by EncodePath); query names and values are raw and get encoded here.
struct SigningRequest {
  std::string method;
  std::string host;  // the Host header value
  std::string path;
  Params query;
  Params headers;  // further headers to sign (Range, Content-MD5, x-amz-*); any case
  std::string payloadHash = std::string(kUnsignedPayload);
};

// Percent-encoding as S3 wants it: unreserved characters (A-Z a-z 0-9 - . _ ~) stay, every other
// byte becomes %XX in upper case; "/" stays only when keepSlash is set (object paths).
std::string UriEncode(std::string_view text, bool keepSlash);

// "/" + the encoded segments of an object or bucket path.
std::string EncodePath(std::string_view rawPath);

// The canonical query: encoded names and values, sorted by encoded name then value, joined by &.
std::string CanonicalQuery(const Params& query);

// Lower-case hexadecimal SHA-256 of the data, and the raw HMAC-SHA256 of data under key.
std::string HexSha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Hex(std::string_view bytes);
// Base64 of the MD5 of the data, the value of a Content-MD5 header.
std::string Base64Md5(std::string_view data);

// "20130524T000000Z" and "20130524" for an instant.
std::string AmzDate(std::chrono::system_clock::time_point when);
std::string AmzDay(std::chrono::system_clock::time_point when);

// The canonical request of a signed-header request (host, x-amz-date and x-amz-content-sha256
// are expected among `headers` already; see Sign).
std::string CanonicalRequest(const SigningRequest& req);
std::string StringToSign(std::string_view amzDate, const Scope& scope, std::string_view day,
                         std::string_view canonicalRequest);
std::string SigningKey(std::string_view secretKey, std::string_view day, const Scope& scope);

// Signs a request for sending: returns the headers to add, in this order: x-amz-date,
// x-amz-content-sha256, Authorization. Host and the request's own `headers` are signed as given.
Params Sign(const SigningRequest& req, const Credentials& creds, const Scope& scope,
            std::chrono::system_clock::time_point when);

// The query of a presigned address valid for `expiresSeconds`: the request's own query plus the
// X-Amz-* parameters, canonical and with X-Amz-Signature last. Only the host header is signed and
// the payload is unsigned, so any plain HTTP client can fetch the address.
std::string PresignQuery(const SigningRequest& req, const Credentials& creds, const Scope& scope,
                         std::chrono::system_clock::time_point when, long expiresSeconds);

}  // namespace platform::s3
