/*
 * Formats Unix seconds as an IMF-fixdate through gmtime_r, and parses the three accepted HTTP date
 * forms by fixed character positions. Each parser checks its separators, reads the clock with
 * parseClock, then hands day, month and year to finish. finish checks the date and converts it
 * with timegm. ParseHttpDate tries the forms in turn, and CurrentHttpDate keeps one formatted
 * string per thread, refreshed when the second changes.
 */
#include "platform/http/http_date.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace platform::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<int> monthIndex(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

bool isDigits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Only called on text that isDigits accepted and that has at most four digits, so v can't
// overflow.
int toInt(std::string_view s) {
  int v = 0;
  for (const char c : s) {
    v = v * 10 + (c - '0');
  }
  return v;
}

int daysInMonth(int month, int year) {
  constexpr std::array<int, 12> kDaysIn = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month counts from 0, so 1 is February; 2000 is a leap year and 1900 is not.
  return month == 1 && leap ? 29 : kDaysIn[static_cast<std::size_t>(month)];
}

// "hh:mm:ss" into the three fields.
bool parseClock(std::string_view s, std::tm& tm) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':' || !isDigits(s.substr(0, 2)) ||
      !isDigits(s.substr(3, 2)) || !isDigits(s.substr(6, 2))) {
    return false;
  }
  tm.tm_hour = toInt(s.substr(0, 2));
  tm.tm_min = toInt(s.substr(3, 2));
  tm.tm_sec = toInt(s.substr(6, 2));
  // A seconds value of 60 is accepted for a leap second.
  return tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

std::optional<std::int64_t> finish(std::tm& tm, std::string_view day, std::string_view month,
                                   std::string_view year) {
  const auto m = monthIndex(month);
  // The day must be one or two digits, so "006" is refused.
  if (!m || !isDigits(day) || day.size() > 2 || !isDigits(year)) {
    return std::nullopt;
  }
  tm.tm_mday = toInt(day);
  tm.tm_mon = *m;
  int y = toInt(year);
  if (year.size() == 2) {
    // "94" becomes 1994 and "05" becomes 2005.
    y += y < 70 ? 2000 : 1900;  // RFC 850's two-digit years, read as RFC 9110 suggests
  }
  tm.tm_year = y - 1900;
  // timegm moves a day past the month's end into the next month: "31 Feb" is no date.
  if (tm.tm_mday < 1 || tm.tm_mday > daysInMonth(*m, y)) {
    return std::nullopt;
  }
  // timegm ignores tm_wday, so the weekday name in the text is never checked against the date.
  return static_cast<std::int64_t>(timegm(&tm));
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parseImf(std::string_view s) {
  // In the 29-character form, the day is at 5, the month at 8, the year at 12, the clock at 17 and
  // " GMT" at 25.
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT") {
    return std::nullopt;
  }
  std::tm tm{};
  if (!parseClock(s.substr(17, 8), tm)) {
    return std::nullopt;
  }
  return finish(tm, s.substr(5, 2), s.substr(8, 3), s.substr(12, 4));
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parseRfc850(std::string_view s) {
  // The weekday name varies in length, so the split is at ", ". The rest, "06-Nov-94 08:49:37
  // GMT", is always 22 characters.
  const auto comma = s.find(", ");
  if (comma == std::string_view::npos || s.size() != comma + 24) {
    return std::nullopt;
  }
  const auto rest = s.substr(comma + 2);
  if (rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest.substr(18) != " GMT") {
    return std::nullopt;
  }
  std::tm tm{};
  if (!parseClock(rest.substr(10, 8), tm)) {
    return std::nullopt;
  }
  return finish(tm, rest.substr(0, 2), rest.substr(3, 3), rest.substr(7, 2));
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parseAsctime(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') {
    return std::nullopt;
  }
  std::tm tm{};
  if (!parseClock(s.substr(11, 8), tm)) {
    return std::nullopt;
  }
  auto day = s.substr(8, 2);
  // asctime pads a one-digit day with a space: " 6" becomes "6".
  if (day[0] == ' ') {
    day.remove_prefix(1);
  }
  return finish(tm, day, s.substr(4, 3), s.substr(20, 4));
}

}  // namespace

std::string FormatHttpDate(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r fills the caller's tm, so threads don't share a static result.
  gmtime_r(&t, &tm);
  std::array<char, 40> buf{};
  std::snprintf(buf.data(), buf.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  // Copies the text up to its terminating NUL into the returned string.
  return buf.data();
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  if (auto t = parseImf(text)) {
    return t;
  }
  if (auto t = parseRfc850(text)) {
    return t;
  }
  return parseAsctime(text);
}

const std::string& CurrentHttpDate() {
  // Starting at -1 makes the first call on each thread format the date.
  thread_local std::int64_t cachedSecond = -1;
  thread_local std::string cached;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (now != cachedSecond) {
    cachedSecond = now;
    cached = FormatHttpDate(now);
  }
  // The reference stays valid, but its text changes on a later call in the same thread once the
  // second has moved on.
  return cached;
}

}  // namespace platform::http
