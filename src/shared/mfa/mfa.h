// One-time codes of two-factor sign-in: 6-digit time-based codes of 30-second steps over a
// Base32 secret, accepted for the current step and the one before or after.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orvalis::mfa {

inline constexpr std::string_view kParseError = "unable to parse the token";
inline constexpr std::string_view kActivateParseError = "unable to parse token";
inline constexpr std::string_view kInvalidToken = "invalid token";

// Checks a code typed at sign-in against the account's secret, at the current time. White
// space around the token is ignored. The error is kParseError for a token that is not a
// well-formed code (its own reason is logged first) and kInvalidToken for one that does not
// match; an empty or undecodable secret matches nothing.
std::expected<void, std::string> ValidateToken(std::string_view secret, std::string_view token);

// The same at a given Unix time.
std::expected<void, std::string> ValidateTokenAt(std::string_view secret, std::string_view token,
                                                 std::int64_t unixTime);

// The 30-second step whose code the token is, with the errors of ValidateToken: callers that
// accept each code once remember it.
std::expected<std::int64_t, std::string> MatchedStep(std::string_view secret,
                                                     std::string_view token);
std::expected<std::int64_t, std::string> MatchedStepAt(std::string_view secret,
                                                       std::string_view token,
                                                       std::int64_t unixTime);

// A new secret for the account and the QR code (PNG) of its provisioning address
// "otpauth://totp/Orvalis:<email>?secret=<secret>&issuer=Orvalis"; the error text of the random
// source or the QR encoder.
std::expected<std::pair<std::string, std::string>, std::string> GenerateSecret(
    std::string_view email);

// The provisioning address of a secret, unescaped as authenticator apps read it.
std::string ProvisioningAddress(std::string_view email, std::string_view secret);

// `size` secure random bytes in Base32 (RFC 4648 alphabet, no padding for multiples of 5).
std::expected<std::string, std::string> newRandomBase32String(std::size_t size);

// The first code of an enrolment: as ValidateToken, with kActivateParseError for a token that
// is not a well-formed code.
std::expected<void, std::string> Activate(std::string_view secret, std::string_view token);

}  // namespace orvalis::mfa
