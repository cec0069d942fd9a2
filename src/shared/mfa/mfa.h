// One-time codes of two-factor sign-in: 6-digit time-based codes of 30-second steps over a
// Base32 secret, accepted for the current step and the one before or after.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvalis::mfa {

inline constexpr std::string_view kParseError = "unable to parse the token";
inline constexpr std::string_view kInvalidToken = "invalid token";

// Checks a code typed at sign-in against the account's secret, at the current time. White
// space around the token is ignored. The error is kParseError for a token that is not a
// well-formed code (its own reason is logged first) and kInvalidToken for one that does not
// match; an empty or undecodable secret matches nothing.
std::expected<void, std::string> ValidateToken(std::string_view secret, std::string_view token);

// The same at a given Unix time.
std::expected<void, std::string> ValidateTokenAt(std::string_view secret, std::string_view token,
                                                 std::int64_t unixTime);

}  // namespace orvalis::mfa
