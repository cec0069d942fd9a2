// Wall-clock fields of many Unix times in one named time zone, from the tz database (never the
// process's TZ). The zone is looked up once; consecutive times in the same offset period reuse
// the period, so turning a long sorted or clustered list costs little more than the division.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace orvalis::utils {

class ZoneClock {
 public:
  struct Fields {
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
    int hour = 0;   // 0 to 23
  };

  // The zone of an IANA name ("" and "UTC" are UTC, "Local" the server's own zone); the error
  // text for a name the database does not know.
  static std::expected<ZoneClock, std::string> Named(std::string_view name);

  Fields At(std::int64_t unixSeconds);

 private:
  explicit ZoneClock(const date::time_zone* tz) : tz_(tz) {}
  const date::time_zone* tz_;
  // The offset period of the last time asked for: [begin, end) in Unix seconds.
  std::int64_t begin_ = 1, end_ = 0;
  std::int64_t offset_ = 0;
};

}  // namespace orvalis::utils
