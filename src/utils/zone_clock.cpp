/*
 * Resolves a zone name once, then turns Unix seconds into local month, day and hour, keeping the
 * offset period of the last lookup so that times falling inside it skip the database.
 */
#include "utils/zone_clock.h"

#include <chrono>

#include <date/date.h>
#include <date/tz.h>

namespace orvalis::utils {

std::expected<ZoneClock, std::string> ZoneClock::Named(std::string_view name) {
  try {
    if (name.empty() || name == "UTC") return ZoneClock(date::locate_zone("UTC"));
    if (name == "Local") return ZoneClock(date::current_zone());
    return ZoneClock(date::locate_zone(std::string(name)));
  } catch (const std::exception&) {
    return std::unexpected("unknown time zone " + std::string(name));
  }
}

ZoneClock::Fields ZoneClock::At(std::int64_t unixSeconds) {
  using std::chrono::seconds;
  // The initial begin_ 1 and end_ 0 make every value miss here, so the first call always fills the
  // period.
  if (unixSeconds < begin_ || unixSeconds >= end_) {
    const date::sys_info info = tz_->get_info(date::sys_seconds{seconds{unixSeconds}});
    begin_ = info.begin.time_since_epoch().count();
    end_ = info.end.time_since_epoch().count();
    offset_ = info.offset.count();
  }
  // Adding the offset gives local seconds: at +01:00, 82800 (23:00 UTC, Jan 1) gives 86400, so Jan
  // 2, hour 0.
  const date::local_seconds local{seconds{unixSeconds + offset_}};
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const auto sinceMidnight = local - day;
  return Fields{static_cast<int>(static_cast<unsigned>(ymd.month())),
                static_cast<int>(static_cast<unsigned>(ymd.day())),
                static_cast<int>(sinceMidnight.count() / 3600)};
}

}  // namespace orvalis::utils
