/*
 * Builds identifiers, random tokens, digests and the bounds of a day, month or year. All of them
 * share one hex encoder. NewID and NewUUID draw from the secure source and end the process if it
 * fails, while NewToken hands that failure back to the caller, and NewUniqueName draws from a
 * generator that each thread seeds on its first call. Period bounds look up the zone, take today's
 * date in it, and turn local midnight and 23:59:59 back into Unix seconds through zonedSeconds.
 */
#include "utils/utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <date/tz.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "utils/clock.h"

namespace orvalis::utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Each byte becomes two digits, high nibble first, so the output is always exactly twice n long.
std::string hex(const unsigned char* data, std::size_t n) {
  std::string out;
  out.resize(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

std::string uuid4Hex() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // An identifier must never be empty or guessable, so there is no caller to hand this to;
    // this layer has no logger, and standard error is where a dying process leaves its reason.
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
  // Overwrites the version and variant bits so the 16 random bytes form a version-4 UUID; every
  // other bit stays random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return hex(b, sizeof b);
}

// The fixed names are settled before any database lookup; a name the database does not know
// throws, which becomes the error text and a null zone.
const date::time_zone* findZone(std::string_view name, std::string& error) {
  try {
    if (name.empty() || name == "UTC") return date::locate_zone("UTC");
    if (name == "Local") return date::current_zone();
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    error = "unknown time zone " + std::string(name);
    return nullptr;
  }
}

std::int64_t zonedSeconds(const date::time_zone* tz, date::local_seconds local) {
  // Ambiguous or skipped local times (DST changes) resolve to the earliest valid instant.
  const auto info = tz->get_info(local);
  date::sys_seconds sys;
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
      // Subtracting the offset turns wall time into UTC: 10:00 local at +02:00 gives 08:00; an
      // ambiguous time takes the first period's offset, the earlier instant.
      sys = date::sys_seconds{local.time_since_epoch()} - info.first.offset;
      break;
    // A local time inside a gap takes the start of the period after it, the first instant that
    // exists.
    case date::local_info::nonexistent:
    default:
      sys = info.second.begin;
      break;
  }
  return sys.time_since_epoch().count();
}

}  // namespace

std::string NewID() { return uuid4Hex(); }

// Cuts the 32 digits into groups of 8, 4, 4, 4 and 12.
std::string NewUUID() {
  const std::string h = uuid4Hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string NewUniqueName() {
  // Built on this thread's first call only, so later calls on the thread never seed again.
  thread_local std::mt19937_64 generator = [] {
    std::vector<std::uint32_t> words;
    try {
      // random_device may throw where the platform has none; any words it gave before throwing
      // stay in the seed.
      std::random_device device;
      for (int i = 0; i < 4; ++i) words.push_back(device());
    } catch (const std::exception&) {
      // No device: the clock and the thread still tell this generator from every other one.
    }
    const auto clock = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const auto thread =
        static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // seed_seq takes 32-bit words, so each 64-bit value goes in as its low half, then its high
    // half.
    for (const std::uint64_t w : {clock, thread}) {
      words.push_back(static_cast<std::uint32_t>(w));
      words.push_back(static_cast<std::uint32_t>(w >> 32));
    }
    std::seed_seq seed(words.begin(), words.end());
    return std::mt19937_64(seed);
  }();
  unsigned char bytes[16];
  // Two 64-bit draws fill the 16 bytes, each word low byte first.
  for (std::size_t i = 0; i < sizeof bytes; i += 8) {
    const std::uint64_t word = generator();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
  return hex(bytes, sizeof bytes);
}

std::expected<std::string, std::string> NewToken() {
  unsigned char b[20];
  if (RAND_bytes(b, sizeof b) != 1) return std::unexpected(std::string("random source failed"));
  return hex(b, sizeof b);
}

// Gives exactly what NewToken gives, failure included.
std::expected<std::string, std::string> RandomBytes() { return NewToken(); }

std::string HashSha256(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return hex(d, sizeof d);
}

std::string GetCurrentDate() {
  // localtime_r follows the process's zone, not the tz database that the period functions use.
  const auto now = static_cast<std::time_t>(Now());
  std::tm tm{};
  localtime_r(&now, &tm);
  // YYYY-MM-DD is 10 characters plus the NUL, well inside 16.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::expected<std::pair<std::int64_t, std::int64_t>, std::string> GetTimeStartAndEndAt(
    std::string_view timezone, std::string_view period, std::int64_t nowUnix) {
  std::string error;
  const date::time_zone* tz = findZone(timezone, error);
  if (!tz) return std::unexpected(error);
  using namespace std::chrono;
  // The date is the local one at nowUnix, so near midnight it can differ from the UTC date.
  const auto localNow = tz->to_local(date::sys_seconds{seconds{nowUnix}});
  const date::year_month_day today{date::floor<date::days>(localNow)};
  auto at = [&](date::year_month_day ymd, seconds tod) {
    return zonedSeconds(tz, date::local_days{ymd} + tod);
  };
  // The last whole second of a day: in UTC at nowUnix 0, "today" gives 0 and 86399.
  constexpr seconds endOfDay{86399};
  if (period == "today") {
    return std::pair{at(today, seconds{0}), at(today, endOfDay)};
  }
  if (period == "month") {
    const date::year_month_day first{today.year(), today.month(), date::day{1}};
    // year_month_day_last gives the month's real last day, 29 in a leap February.
    const date::year_month_day last{date::year_month_day_last{today.year(),
                                                              date::month_day_last{today.month()}}};
    return std::pair{at(first, seconds{0}), at(last, endOfDay)};
  }
  if (period == "year") {
    const date::year_month_day first{today.year(), date::January, date::day{1}};
    const date::year_month_day last{today.year(), date::December, date::day{31}};
    return std::pair{at(first, seconds{0}), at(last, endOfDay)};
  }
  constexpr std::int64_t zeroTime = -62135596800;  // 0001-01-01 00:00:00 UTC
  return std::pair{zeroTime, zeroTime};
}

std::expected<std::pair<std::int64_t, std::int64_t>, std::string> GetTimeStartAndEnd(
    std::string_view timezone, std::string_view period) {
  return GetTimeStartAndEndAt(timezone, period, Now());
}

bool FileExists(const std::string& path) {
  struct stat st{};
  // A stat that fails for any reason but ENOENT, a denied search permission for one, counts as
  // existing.
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace orvalis::utils
