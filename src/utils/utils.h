// Small stateless helpers every area uses: identifiers, random tokens, digests, dates, and (from
// paths.h) name and path checks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/paths.h"

namespace orvalis::utils {

// A random version-4 UUID as 32 lower-case hex digits without hyphens. Never empty: a failing
// random source ends the process.
std::string NewID();
// The same UUID in its 36-character form with hyphens (session keys, link passes, metadata).
std::string NewUUID();
// 32 hex digits that no other call, in this process or another, gives with any real odds,
// from a generator seeded once per thread instead of the secure source, which it never waits
// on nor ends the process over: for names that must not collide but guard nothing.
std::string NewUniqueName();

// 20 secure random bytes as 40 lower-case hex digits; the error text when the source fails.
std::expected<std::string, std::string> NewToken();
std::expected<std::string, std::string> RandomBytes();

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string HashSha256(std::string_view text);

// Today in the server's local zone as YYYY-MM-DD.
std::string GetCurrentDate();

// Start and end (Unix seconds) of "today", "month" or "year" in the named zone ("" = UTC,
// "Local" = the server's zone); other periods give the zero time for both. The error text for
// an unknown zone.
std::expected<std::pair<std::int64_t, std::int64_t>, std::string> GetTimeStartAndEnd(
    std::string_view timezone, std::string_view period);
// The same at a given instant (tests).
std::expected<std::pair<std::int64_t, std::int64_t>, std::string> GetTimeStartAndEndAt(
    std::string_view timezone, std::string_view period, std::int64_t nowUnix);

// False only when the path certainly does not exist.
bool FileExists(const std::string& path);

}  // namespace orvalis::utils
