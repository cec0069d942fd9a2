// Code checks over liboath, which does the RFC 6238 arithmetic and the Base32 decoding.
#include "shared/mfa/mfa.h"

#include <liboath/oath.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/image/qr.h"
#include "shared/ovlog/ovlog.h"
#include "utils/clock.h"

namespace orvalis::mfa {
namespace {

constexpr std::size_t kDigits = 6;
constexpr unsigned kStepSeconds = 30;
constexpr std::size_t kWindowSteps = 1;  // the step before and the step after the current one
// Twenty random bytes encode to exactly 32 Base32 characters (20 × 8 / 5), so the secret needs no
// padding.
constexpr std::size_t kSecretBytes = 20;
constexpr std::string_view kIssuer = "Orvalis";
constexpr int kQrModulePixels = 8;
constexpr int kQrQuietModules = 4;

// liboath hands its output buffers to the caller, who frees them with free; this deleter lets a
// unique_ptr do that on every return path.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using OathBuffer = std::unique_ptr<char, FreeDeleter>;

// liboath is set up once per process, by whichever thread gets here first. A failure is only
// logged, and later calls go on regardless.
void initOath() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const int rc = oath_init(); rc != OATH_OK) {
      ovlog::Error("mfa: %s", oath_strerror(rc));
    }
  });
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Strips the same six white-space characters that isspace accepts in the C locale, from both ends.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// An empty view counts as all digits, so callers must check the length first.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

enum class Form { Code, NeverMatches };

// Why the token is not a well-formed code, or what kind of well-formed token it is. Eight
// digits read as a number too large for any 6-digit code, so they parse but cannot match.
std::expected<Form, std::string> classifyToken(std::string_view token) {
  // Leading zeros are allowed: "004211" is a normal code.
  if (token.size() == kDigits && allDigits(token)) {
    return Form::Code;
  }
  // "12345678" parses but can never match. "01234567" and any other length are parse errors.
  if (token.size() == 8 && token.front() >= '1' && token.front() <= '9' && allDigits(token)) {
    return Form::NeverMatches;
  }
  return std::unexpected(std::string("token is not a ") + std::to_string(kDigits) +
                         "-digit number");
}

// The raw secret bytes, none when the text is not Base32 or decodes to nothing (an empty key
// would make every code predictable).
std::optional<std::pair<OathBuffer, std::size_t>> decodeSecret(std::string_view secret) {
  // The buffer is given to an owner before the result code is checked, so it is freed whatever the
  // outcome.
  char* raw = nullptr;
  std::size_t len = 0;
  const int rc = oath_base32_decode(secret.data(), secret.size(), &raw, &len);
  OathBuffer owned(raw);
  if (rc != OATH_OK || owned == nullptr || len == 0) {
    return std::nullopt;
  }
  return std::pair{std::move(owned), len};
}

}  // namespace

std::expected<std::int64_t, std::string> MatchedStepAt(std::string_view secret,
                                                       std::string_view token,
                                                       std::int64_t unixTime) {
  initOath();
  // The token is copied into a std::string because liboath reads it as a NUL-terminated C string.
  const std::string code(trimSpace(token));
  // The token's form is checked before the secret, so a malformed token reports kParseError even
  // when the secret is also bad.
  auto form = classifyToken(code);
  if (!form) {
    ovlog::Error("%s", form.error());
    return std::unexpected(std::string(kParseError));
  }
  if (*form == Form::NeverMatches) {
    return std::unexpected(std::string(kInvalidToken));
  }
  auto key = decodeSecret(secret);
  if (!key) {
    return std::unexpected(std::string(kInvalidToken));
  }
  // liboath reports the offset of the matching step within the window of one step either side of
  // now (-1, 0 or +1). A negative return code means no code in the window matched.
  int position = 0;
  const int rc = oath_totp_validate2(key->first.get(), key->second,
                                     static_cast<std::time_t>(unixTime), kStepSeconds, 0,
                                     kWindowSteps, &position, code.c_str());
  if (rc < 0) {
    return std::unexpected(std::string(kInvalidToken));
  }
  // At unixTime 1000 the current step is 1000 / 30 = 33; a token for the step before gives
  // position -1 and a result of 32.
  return unixTime / static_cast<std::int64_t>(kStepSeconds) + position;
}

std::expected<void, std::string> ValidateTokenAt(std::string_view secret, std::string_view token,
                                                 std::int64_t unixTime) {
  // The matched step is thrown away; only success or the error text is passed on.
  auto step = MatchedStepAt(secret, token, unixTime);
  if (!step) return std::unexpected(step.error());
  return {};
}

std::expected<std::int64_t, std::string> MatchedStep(std::string_view secret,
                                                     std::string_view token) {
  return MatchedStepAt(secret, token, utils::Now());
}

std::expected<void, std::string> ValidateToken(std::string_view secret, std::string_view token) {
  return ValidateTokenAt(secret, token, utils::Now());
}

std::expected<void, std::string> Activate(std::string_view secret, std::string_view token) {
  auto r = ValidateToken(secret, token);
  // Only the parse error is swapped for the enrolment wording; kInvalidToken and any other error
  // come back unchanged.
  if (!r && r.error() == kParseError) {
    return std::unexpected(std::string(kActivateParseError));
  }
  return r;
}

std::expected<std::string, std::string> newRandomBase32String(std::size_t size) {
  initOath();
  std::string bytes(size, '\0');
  // RAND_bytes takes an int length, so size is narrowed here.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1) {
    return std::unexpected(std::string("random source failed"));
  }
  char* raw = nullptr;
  std::size_t len = 0;
  const int rc = oath_base32_encode(bytes.data(), bytes.size(), &raw, &len);
  OathBuffer owned(raw);
  // The raw secret bytes are wiped once they are encoded, before either return below.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (rc != OATH_OK || owned == nullptr) {
    return std::unexpected(std::string("base32: ") + oath_strerror(rc));
  }
  return std::string(owned.get(), len);
}

std::string ProvisioningAddress(std::string_view email, std::string_view secret) {
  std::string out = "otpauth://totp/";
  // The email and secret go in unescaped. The issuer appears both as the label prefix and as the
  // issuer parameter.
  out.append(kIssuer).append(":").append(email).append("?secret=").append(secret);
  out.append("&issuer=").append(kIssuer);
  return out;
}

std::expected<std::pair<std::string, std::string>, std::string> GenerateSecret(
    std::string_view email) {
  auto secret = newRandomBase32String(kSecretBytes);
  if (!secret) return std::unexpected(secret.error());
  // Each QR module is drawn 8 pixels wide, with a 4-module quiet border.
  auto png = platform::image::RenderQrPng(ProvisioningAddress(email, *secret), kQrModulePixels,
                                          kQrQuietModules);
  if (!png) return std::unexpected(png.error());
  return std::pair{std::move(*secret), std::move(*png)};
}

}  // namespace orvalis::mfa
