// The aggregation reads of the statistics dashboards over the activity log and the file tree.
// Each is one statement (the file counts nine, handed to the caller's batch runner) and changes
// nothing. Buckets are placed in C++ from the tz database, so the server's MySQL needs no zone
// tables and its session zone plays no part.
#include <string>
#include <vector>

#include "domain/statistics.h"
#include "platform/task_batch.h"
#include "shared/ovlog/ovlog.h"
#include "store/sqlstore/activity_store.h"
#include "store/sqlstore/file_store.h"
#include "utils/utils.h"
#include "utils/zone_clock.h"

namespace orvalis::sqlstore {

using platform::mysql::Params;
using platform::mysql::Placeholders;

namespace {

// The bucket of a local time for the period asked for.
int bucketOf(const utils::ZoneClock::Fields& f, std::string_view timePeriod) {
  if (timePeriod == "today") return f.hour;
  if (timePeriod == "month") return f.day;
  return f.month;
}

// Every type that some listed group holds, then the storage roots' type: what "other" is not.
std::vector<std::string_view> typesOutsideOther() {
  std::vector<std::string_view> out;
  for (const MimeGroup& g : kMimeGroups) out.insert(out.end(), g.types.begin(), g.types.end());
  out.push_back(kDriveType);
  return out;
}

// One file count: rows of the window (and owner) whose type is (or, for `exclude`, is none) of
// the types.
std::expected<std::int64_t, StoreError> countFiles(platform::mysql::Pool& db,
                                                   std::span<const std::string_view> types,
                                                   bool exclude, std::string_view id,
                                                   std::int64_t start, std::int64_t end) {
  std::string sql = "SELECT COUNT(*) FROM file_cache WHERE created > ? AND created < ?";
  Params params{start, end};
  if (id != "all") {
    sql += " AND owner = ?";
    params.emplace_back(id);
  }
  sql += exclude ? " AND type NOT IN (" : " AND type IN (";
  sql += Placeholders(types.size()) + ")";
  platform::mysql::AppendParams(params, types);
  auto row = db.QueryOne(sql, params);
  if (!row) return std::unexpected(row.error());
  return row->Int64(0);
}

}  // namespace

std::expected<std::map<int, std::int64_t>, StoreError> activityRepository::GetActivityCount(
    const User& user, std::string_view activity, std::string_view timePeriod,
    std::string_view id, std::int64_t start, std::int64_t end) {
  auto zone = utils::ZoneClock::Named(user.GetTimezone());
  if (!zone) {
    ovlog::Error("%s", zone.error());
    return std::unexpected(StoreError::Invalid(zone.error()));
  }
  std::string sql = "SELECT created FROM activity WHERE created > ? AND created < ? AND type = ?";
  Params params{start, end, activity};
  if (id != "all") {
    sql += " AND user_id = ?";
    params.emplace_back(id);
  }
  auto rows = Db->Query(sql, params);
  if (!rows) {
    ovlog::Error("%s", rows.error().detail);
    return std::unexpected(rows.error());
  }
  std::map<int, std::int64_t> buckets;
  for (const auto& r : *rows) {
    if (r.IsNull(0)) return std::unexpected(StoreError::Invalid("activity: created is null"));
    ++buckets[bucketOf(zone->At(r.Int64(0)), timePeriod)];
  }
  return buckets;
}

std::expected<std::map<std::string, std::int64_t>, StoreError>
activityRepository::GetFileTypeActivities(std::string_view /*userID*/,
                                          std::span<const std::string_view> types,
                                          std::string_view id, std::int64_t start,
                                          std::int64_t end) {
  std::map<std::string, std::int64_t> counts;
  if (types.empty()) return counts;
  std::string sql =
      "SELECT activity.type, COUNT(*) FROM activity JOIN file_cache ON file_cache.id = "
      "activity.item_id WHERE activity.created > ? AND activity.created < ?";
  Params params{start, end};
  if (id != "all") {
    sql += " AND file_cache.owner = ?";
    params.emplace_back(id);
  }
  sql += " AND file_cache.type IN (" + Placeholders(types.size()) + ") GROUP BY activity.type";
  platform::mysql::AppendParams(params, types);
  auto rows = Db->Query(sql, params);
  if (!rows) {
    ovlog::Error("%s", rows.error().detail);
    return std::unexpected(rows.error());
  }
  for (const auto& r : *rows) counts[r.Text(0)] = r.Int64(1);
  return counts;
}

std::expected<std::map<std::string, std::int64_t>, StoreError>
activityRepository::GetRecentUserCount(const User& user) {
  auto today = utils::GetTimeStartAndEnd(user.GetTimezone(), "today");
  if (!today) {
    ovlog::Error("%s", today.error());
    return std::unexpected(StoreError::Invalid(today.error()));
  }
  auto active = Db->QueryOne(
      "SELECT COUNT(DISTINCT activity.user_id) FROM activity JOIN users ON users.id = "
      "activity.user_id WHERE activity.created >= ? AND activity.created <= ?",
      {today->first, today->second});
  if (!active) return std::unexpected(active.error());
  auto all = Db->QueryOne("SELECT COUNT(*) FROM users");
  if (!all) return std::unexpected(all.error());
  const std::int64_t activeUsers = active->Int64(0);
  return std::map<std::string, std::int64_t>{{"active", activeUsers},
                                             {"inactive", all->Int64(0) - activeUsers}};
}

std::map<std::string, std::int64_t> fileRepository::GetFileTypeCount(
    const User& /*user*/, std::string_view id, std::string_view /*time*/, std::int64_t start,
    std::int64_t end, const platform::TaskBatchRunner& run) {
  static const std::vector<std::string_view> outsideOther = typesOutsideOther();
  struct Count {
    std::string_view group;
    std::span<const std::string_view> types;
    bool exclude = false;
    std::int64_t value = 0;
  };
  std::vector<Count> counts;
  counts.reserve(kMimeGroups.size() + 1);
  for (const MimeGroup& g : kMimeGroups) counts.push_back({g.name, g.types});
  counts.push_back({kOtherGroup, outsideOther, true});

  std::vector<platform::BatchTask> reads;
  reads.reserve(counts.size());
  for (Count& c : counts) {
    // Each read writes only its own count, which is read after the batch has finished.
    reads.emplace_back([this, &c, id, start, end] {
      auto n = countFiles(*Db, c.types, c.exclude, id, start, end);
      if (n) {
        c.value = *n;
      } else {
        ovlog::Error("statistics: read %s failed: %s", "typeCount." + std::string(c.group),
                     n.error().detail);
      }
    });
  }
  run.Run(std::move(reads));

  std::map<std::string, std::int64_t> out;
  for (const Count& c : counts) out.emplace(c.group, c.value);
  return out;
}

}  // namespace orvalis::sqlstore
