// JSON Web Tokens signed with a shared secret (HMAC), in the compact form, over libjwt. The
// library checks a signature by whatever method the token names and never looks at the time
// claims, so Verify accepts only the HMAC methods, refuses an empty key, and tests "exp",
// "nbf" and "iat" itself.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::crypto {

// The token of the claims (a JSON object's text) under HS256 with the key; the error text when
// the claims are no object or the key is empty.
std::expected<std::string, std::string> SignHS256(std::string_view claimsJson,
                                                  std::string_view key);

// The claims (a JSON object's text) of a token signed by HS256, HS384 or HS512 under the key,
// whose time claims, where present, hold at `now` (seconds since the epoch): "exp" after it,
// "nbf" and "iat" not after it, each allowed `leeway` seconds of clock difference. The reason
// otherwise (safe to log: it never holds the token).
std::expected<std::string, std::string> VerifyHmac(std::string_view token, std::string_view key,
                                                   std::int64_t now, std::int64_t leeway = 0);

}  // namespace platform::crypto
