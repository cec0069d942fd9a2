/*
 * Both helpers work in the machine's local time zone.
 */
#include "support/dates.h"

#include <chrono>
#include <ctime>

#include <date/tz.h>

namespace orvalis::testing {

std::string LocalDateInDays(int days) {
  // Adds whole 86400-second days to now before reading the local date.
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::int64_t CalendarDaysLater(std::int64_t t, int days) {
  const auto* tz = date::current_zone();
  const auto local = tz->to_local(date::sys_seconds{std::chrono::seconds{t}});
  const auto day = date::floor<date::days>(local);
  // Keeps the time of day and moves the calendar day; earliest resolves an ambiguous local time to
  // its first instant.
  return tz->to_sys(day + date::days{days} + (local - day), date::choose::earliest)
      .time_since_epoch()
      .count();
}

}  // namespace orvalis::testing
