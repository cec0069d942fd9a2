// Dates as HTTP writes them (IMF-fixdate, always GMT) and reads them (the three forms that
// RFC 9110 requires recipients to accept).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for a count of seconds since the Unix epoch.
std::string FormatHttpDate(std::int64_t unixSeconds);

// Seconds since the epoch for an IMF-fixdate, an RFC 850 date or an asctime date; absent when
// the text is none of them.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// The current time as an HTTP date; formatted at most once per second per thread.
const std::string& CurrentHttpDate();

}  // namespace platform::http
