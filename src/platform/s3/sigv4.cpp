// Signature Version 4 over OpenSSL. Kept free of I/O so that every rule (encoding, sorting,
// header canonicalisation) is checked by the published example vectors.
#include "platform/s3/sigv4.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "platform/crypto/base64.h"

namespace platform::s3 {
namespace {

// The same algorithm name opens the string to sign, prefixes the Authorization header and fills
// the X-Amz-Algorithm query value, so all three stay identical.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// These are the RFC 3986 unreserved characters. Every other byte is percent-encoded on its own, so
// a multi-byte UTF-8 character becomes several escapes.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Lowers only ASCII letters and ignores the locale, so bytes of 128 and above pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

// Header values are signed trimmed, with inner runs of blanks reduced to one.
std::string canonicalValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool blank = false;
  for (const char c : v) {
    if (c == ' ' || c == '\t') {
      // The flag is set only once something has been written, so leading blanks vanish. Trailing
      // blanks set it, but no character follows, so they vanish too: "  a \t b  " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Sorted by lower-case name alone (never by "name:value", which would put x-amz-copy-source-range
// before x-amz-copy-source); repeated names are joined with commas in their given order.
std::vector<std::pair<std::string, std::string>> canonicalHeaders(const Params& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) out.emplace_back(lower(name), canonicalValue(value));
  // A stable sort keeps repeated names in their input order, which the merge below relies on to
  // join their values in the order given.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> merged;
  // Equal names are adjacent after the sort, so comparing with the last merged entry is enough to
  // find repeats.
  for (auto& h : out) {
    if (!merged.empty() && merged.back().first == h.first) {
      merged.back().second += ',' + h.second;
    } else {
      merged.push_back(std::move(h));
    }
  }
  return merged;
}

std::string signedHeaderList(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  for (const auto& h : headers) {
    if (!out.empty()) out += ';';
    out += h.first;
  }
  return out;
}

// Produces "<day>/<region>/<service>/aws4_request". The same string goes into the string to sign
// and the Credential field, so both must be built from the same day.
std::string credentialScope(std::string_view day, const Scope& scope) {
  std::string out(day);
  out += '/' + scope.region + '/' + scope.service + "/aws4_request";
  return out;
}

std::string signature(const SigningRequest& req, const Credentials& creds, const Scope& scope,
                      std::string_view amzDate, std::string_view day) {
  const std::string toSign = StringToSign(amzDate, scope, day, CanonicalRequest(req));
  return Hex(HmacSha256(SigningKey(creds.secretKey, day, scope), toSign));
}

std::tm utc(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // gmtime_r is the reentrant POSIX form, so concurrent signing calls share no static tm buffer.
  gmtime_r(&t, &tm);
  return tm;
}

std::string utcDay(const std::tm& tm) {
  // tm_year counts from 1900 and tm_mon from 0, which gives the eight-digit form YYYYMMDD.
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

std::string UriEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      // The high nibble comes first and hex digits are upper-case, so a space (0x20) becomes "%20"
      // and '+' (0x2B) becomes "%2B".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string EncodePath(std::string_view rawPath) {
  std::string path = UriEncode(rawPath, true);
  // A key without a leading slash gets one, so "a b/c" becomes "/a%20b/c" and an empty path
  // becomes "/".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

std::string CanonicalQuery(const Params& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    // Slashes are escaped in both names and values. Sorting happens after encoding, so the order
    // follows the encoded bytes.
    encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  // Pairs compare by name first and then by value, so repeated query names are ordered by their
  // encoded values.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

std::string HexSha256(std::string_view data) {
  // EVP_MAX_MD_SIZE fits any digest. len reports the real length, 32 bytes for SHA-256, and only
  // that many bytes are hex-encoded.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data(), &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

std::string Base64Md5(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_md5(), nullptr);
  // An MD5 digest is 16 bytes, which Base64 turns into 24 characters.
  return crypto::Base64(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string AmzDate(std::chrono::system_clock::time_point when) {
  const std::tm tm = utc(when);
  // Gives YYYYMMDDTHHMMSSZ in UTC. Its first eight characters equal AmzDay for the same time
  // point.
  return utcDay(tm) + fmt::format("T{:02}{:02}{:02}Z", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string AmzDay(std::chrono::system_clock::time_point when) { return utcDay(utc(when)); }

std::string CanonicalRequest(const SigningRequest& req) {
  const auto headers = canonicalHeaders(req.headers);
  std::string out = req.method;
  out += '\n';
  out += req.path.empty() ? "/" : req.path;
  out += '\n';
  out += CanonicalQuery(req.query);
  out += '\n';
  for (const auto& [name, value] : headers) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }
  // Each header line already ends in a newline, so this one leaves the blank line that separates
  // the header block from the signed-header list.
  out += '\n';
  out += signedHeaderList(headers);
  out += '\n';
  out += req.payloadHash;
  return out;
}

std::string StringToSign(std::string_view amzDate, const Scope& scope, std::string_view day,
                         std::string_view canonicalRequest) {
  std::string out(kAlgorithm);
  out += '\n';
  out += amzDate;
  out += '\n';
  out += credentialScope(day, scope);
  out += '\n';
  out += HexSha256(canonicalRequest);
  return out;
}

std::string SigningKey(std::string_view secretKey, std::string_view day, const Scope& scope) {
  // Each HMAC keys the next one: secret, then day, region, service and finally the fixed
  // terminator. The day and scope must match the credential scope, or the store derives a
  // different key.
  const std::string kDate = HmacSha256("AWS4" + std::string(secretKey), day);
  const std::string kRegion = HmacSha256(kDate, scope.region);
  const std::string kService = HmacSha256(kRegion, scope.service);
  return HmacSha256(kService, "aws4_request");
}

Params Sign(const SigningRequest& req, const Credentials& creds, const Scope& scope,
            std::chrono::system_clock::time_point when) {
  const std::string amzDate = AmzDate(when);
  const std::string day = AmzDay(when);
  // The caller's request is copied and left untouched. Host, x-amz-date and x-amz-content-sha256
  // are always signed, and appending them at the end is fine because canonicalHeaders sorts.
  SigningRequest full = req;
  full.headers.emplace_back("host", req.host);
  full.headers.emplace_back("x-amz-date", amzDate);
  full.headers.emplace_back("x-amz-content-sha256", req.payloadHash);
  const std::string sig = signature(full, creds, scope, amzDate, day);
  std::string auth(kAlgorithm);
  auth += " Credential=" + creds.accessKey + '/' + credentialScope(day, scope);
  auth += ", SignedHeaders=" + signedHeaderList(canonicalHeaders(full.headers));
  auth += ", Signature=" + sig;
  // Host is not returned: the request must carry req.host as its Host header and every header in
  // req.headers exactly as signed, or the store computes another signature.
  return {{"x-amz-date", amzDate},
          {"x-amz-content-sha256", req.payloadHash},
          {"Authorization", std::move(auth)}};
}

std::string PresignQuery(const SigningRequest& req, const Credentials& creds, const Scope& scope,
                         std::chrono::system_clock::time_point when, long expiresSeconds) {
  const std::string amzDate = AmzDate(when);
  const std::string day = AmzDay(when);
  SigningRequest full = req;
  // Only host is signed and the payload hash is the unsigned marker, because whoever fetches the
  // address sends no other agreed headers and no known body hash.
  full.headers = {{"host", req.host}};
  full.payloadHash = std::string(kUnsignedPayload);
  full.query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  full.query.emplace_back("X-Amz-Credential", creds.accessKey + '/' + credentialScope(day, scope));
  full.query.emplace_back("X-Amz-Date", amzDate);
  full.query.emplace_back("X-Amz-Expires", std::to_string(expiresSeconds));
  full.query.emplace_back("X-Amz-SignedHeaders", "host");
  const std::string sig = signature(full, creds, scope, amzDate, day);
  // The signature goes last and is not itself signed. The rest is already encoded and sorted, so
  // the string can be used as the address's query as it is.
  return CanonicalQuery(full.query) + "&X-Amz-Signature=" + sig;
}

}  // namespace platform::s3
