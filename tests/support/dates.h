// Dates as the tests compute them, independently of the server's own date helpers: share
// expirations are local calendar dates, session ends are local times some days later.
#pragma once

#include <cstdint>
#include <string>

namespace orvalis::testing {

// The machine's local date `days` days from now (negative for the past) as "YYYY-MM-DD".
std::string LocalDateInDays(int days);

// The same local time `days` calendar days after Unix time `t` in the machine's zone, as Unix
// time (a DST change in between makes the gap an hour longer or shorter than `days` days).
std::int64_t CalendarDaysLater(std::int64_t t, int days);

}  // namespace orvalis::testing
