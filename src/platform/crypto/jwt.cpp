/*
 * Signs HS256 tokens and verifies HMAC tokens with libjwt, holding its objects and returned
 * strings in unique_ptrs that call jwt_free or free. Verification decodes against the key, refuses
 * any non-HMAC method and reads the claims back as JSON text. It then parses them with Boost.JSON,
 * checks the exp, nbf and iat times itself and returns that text on success.
 */
#include "platform/crypto/jwt.h"

#include <jwt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/json.hpp>

#include "platform/c_deleter.h"

namespace platform::crypto {
namespace {

using JwtPtr = std::unique_ptr<jwt_t, CDeleter<jwt_free>>;

// jwt_encode_str and jwt_get_grants_json return malloc'd text that the caller must free.
void freeText(char* p) { std::free(p); }
using TextPtr = std::unique_ptr<char, CDeleter<freeText>>;

// libjwt's calls return errno values, which strerror turns into text.
std::string errnoText(const char* step, int rc) {
  return std::string("jwt: ") + step + ": " + std::strerror(rc);
}

bool isHmac(jwt_alg_t alg) {
  return alg == JWT_ALG_HS256 || alg == JWT_ALG_HS384 || alg == JWT_ALG_HS512;
}

// The time claim as whole seconds: absent is fine, anything but a number is not.
std::expected<std::optional<std::int64_t>, std::string> timeClaim(const boost::json::object& c,
                                                                  std::string_view name) {
  const auto* v = c.if_contains(name);
  if (v == nullptr) return std::optional<std::int64_t>{};
  if (v->is_int64()) return std::optional<std::int64_t>(v->as_int64());
  if (v->is_uint64()) {
    const auto u = v->as_uint64();
    // An unsigned value above INT64_MAX is clamped to it, a time beyond any now.
    return std::optional<std::int64_t>(u > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(u));
  }
  if (v->is_double()) {
    // Converting a double outside the range of int64 is undefined: such times are "never" and
    // "always", as a huge whole number is.
    const double d = v->as_double();
    // 2^63 is one past INT64_MAX, so anything at or above it saturates, while -2^63 itself
    // converts exactly. Other values truncate toward zero: 1700000000.9 becomes 1700000000.
    if (d >= 0x1p63) return std::optional<std::int64_t>(INT64_MAX);
    if (d < -0x1p63) return std::optional<std::int64_t>(INT64_MIN);
    return std::optional<std::int64_t>(static_cast<std::int64_t>(d));
  }
  // Strings, booleans, null, arrays and objects fail the whole check rather than being ignored.
  return std::unexpected("jwt: the claim " + std::string(name) + " is not a number");
}

std::expected<void, std::string> checkTimes(const boost::json::object& claims, std::int64_t now,
                                            std::int64_t leeway) {
  auto exp = timeClaim(claims, "exp");
  if (!exp) return std::unexpected(exp.error());
  // The token is expired once now minus leeway reaches exp. With exp 1000, now 1003 and leeway 5,
  // the result is 998, so it is still valid; at now 1005 it is refused.
  if (*exp && now - leeway >= **exp) return std::unexpected("jwt: the token has expired");
  auto nbf = timeClaim(claims, "nbf");
  if (!nbf) return std::unexpected(nbf.error());
  // nbf and iat fail only when they lie more than leeway seconds ahead of now.
  if (*nbf && now + leeway < **nbf) return std::unexpected("jwt: the token is not valid yet");
  auto iat = timeClaim(claims, "iat");
  if (!iat) return std::unexpected(iat.error());
  if (*iat && now + leeway < **iat) {
    return std::unexpected("jwt: the token was issued in the future");
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> SignHS256(std::string_view claimsJson,
                                                  std::string_view key) {
  if (key.empty()) return std::unexpected(std::string("jwt: no signing key"));
  jwt_t* raw = nullptr;
  if (int rc = jwt_new(&raw); rc != 0) return std::unexpected(errnoText("new", rc));
  JwtPtr jwt(raw);
  // The claims are copied so that the library gets a null-terminated string.
  const std::string claims(claimsJson);
  if (int rc = jwt_add_grants_json(jwt.get(), claims.c_str()); rc != 0) {
    return std::unexpected(errnoText("claims", rc));
  }
  if (int rc = jwt_set_alg(jwt.get(), JWT_ALG_HS256,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           static_cast<int>(key.size()));
      rc != 0) {
    return std::unexpected(errnoText("key", rc));
  }
  TextPtr token(jwt_encode_str(jwt.get()));
  // A null result with errno unset is still reported as an error, as EINVAL.
  if (!token) return std::unexpected(errnoText("encode", errno != 0 ? errno : EINVAL));
  return std::string(token.get());
}

std::expected<std::string, std::string> VerifyHmac(std::string_view token, std::string_view key,
                                                   std::int64_t now, std::int64_t leeway) {
  // An empty key would let anyone sign: while no secret is set, no token verifies.
  if (key.empty()) return std::unexpected(std::string("jwt: no verification key"));
  if (token.empty()) return std::unexpected(std::string("jwt: no token"));
  // The token is copied so that jwt_decode gets a null-terminated string.
  const std::string text(token);
  jwt_t* raw = nullptr;
  const int rc = jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                            static_cast<int>(key.size()));
  // Ownership is taken before rc is checked, so whatever jwt_decode allocated is freed on every
  // path.
  JwtPtr jwt(raw);
  if (rc != 0 || !jwt) return std::unexpected(std::string("jwt: the token does not verify"));
  // This is checked after the signature, because the key alone does not fix the method the token
  // names.
  if (!isHmac(jwt_get_alg(jwt.get()))) {
    return std::unexpected(std::string("jwt: the token's method is not HMAC"));
  }
  TextPtr grants(jwt_get_grants_json(jwt.get(), nullptr));
  if (!grants) return std::unexpected(std::string("jwt: the claims cannot be read"));
  std::string claims(grants.get());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(claims, ec);
  if (ec || !v.is_object()) return std::unexpected(std::string("jwt: the claims are no object"));
  // A negative leeway is taken as 0.
  if (auto times = checkTimes(v.as_object(), now, leeway < 0 ? 0 : leeway); !times) {
    return std::unexpected(times.error());
  }
  return claims;
}

}  // namespace platform::crypto
