// The statistics dashboards. Every figure is an independent read; the reads of one request run
// as one batch on the statistics helpers beside the request's own thread (the file counts and
// the per-group activity counts as batches of their own inside it), each taking one pooled
// connection at a time. A read that fails is logged with its name and leaves its figure empty,
// so the answer always has every key.
#include <map>
#include <optional>

#include <boost/json.hpp>

#include "app/app.h"
#include "app/errors.h"
#include "app/pools.h"
#include "app/statistics.h"
#include "app/user_window.h"
#include "domain/statistics.h"
#include "platform/task_batch.h"
#include "store/activity_store.h"
#include "store/file_store.h"
#include "store/projects_store.h"
#include "store/user_store.h"

namespace orvalis {
namespace {

boost::json::value getProjectAnalytics(App& app, const User& user, std::string_view time,
                                       std::string_view id, std::int64_t start, std::int64_t end);
// The activity counts of the eight MIME groups; `userID` is not read.
boost::json::value getFileTypeActivities(App& app, std::string_view userID, std::string_view id,
                                         std::int64_t start, std::int64_t end);

void readFailed(std::string_view read, std::string_view detail) {
  ovlog::Error("statistics: read %s failed: %s", read, detail);
}

boost::json::object bucketsJson(const std::map<int, std::int64_t>& buckets) {
  boost::json::object o;
  o.reserve(buckets.size());
  for (const auto& [bucket, n] : buckets) o.emplace(std::to_string(bucket), n);
  return o;
}

template <class Map>
boost::json::object countsJson(const Map& counts) {
  boost::json::object o;
  o.reserve(counts.size());
  for (const auto& [key, n] : counts) o.emplace(key, n);
  return o;
}

// One figure of a dashboard: its key, the read that fills it, and its empty value (null, or 0
// for the storage size).
struct Figure {
  std::string_view key;
  std::move_only_function<boost::json::value()> read;
  boost::json::value value = nullptr;
};

// Runs every figure's read as one batch and gathers the object in the figures' order. A read
// logs its own failure and answers its figure's empty value; one that throws leaves it as set.
boost::json::object runFigures(const platform::TaskBatchRunner& run, std::vector<Figure>& figures) {
  std::vector<platform::BatchTask> reads;
  reads.reserve(figures.size());
  for (Figure& f : figures) {
    reads.emplace_back([&f] { f.value = f.read(); });
  }
  run.Run(std::move(reads));
  boost::json::object out;
  out.reserve(figures.size());
  for (Figure& f : figures) out.emplace(f.key, std::move(f.value));
  return out;
}

// A bucket map of one activity type, or null when its read fails.
boost::json::value activityCount(App& app, std::string_view figure, const User& user,
                                 std::string_view activity, std::string_view time,
                                 std::string_view id, std::int64_t start, std::int64_t end) {
  if (!app.Store.Activity) {
    readFailed(figure, "no activity store");
    return nullptr;
  }
  auto buckets = app.Store.Activity->GetActivityCount(user, activity, time, id, start, end);
  if (!buckets) {
    readFailed(figure, buckets.error().detail);
    return nullptr;
  }
  return bucketsJson(*buckets);
}

// The sizes of the user's own items wherever they lie (a shared drive root holds everybody's),
// or for "all" the sizes of every row; 0 when a read fails.
boost::json::value storageSize(App& app, std::string_view id) {
  constexpr std::string_view figure = "storageSize";
  if (!app.Store.File) {
    readFailed(figure, "no file store");
    return 0;
  }
  FileStore& files = *app.Store.File;
  if (id == "all") {
    auto total = files.GetTotalStorage();
    if (!total) readFailed(figure, total.error().detail);
    return total ? *total : 0;
  }
  auto size = files.GetOwnedSize(id);
  if (!size) readFailed(figure, size.error().detail);
  return size ? *size : 0;
}

boost::json::object filesDashboard(App& app, const platform::TaskBatchRunner& run,
                                   const User& user, std::string_view time, std::string_view id,
                                   std::int64_t start, std::int64_t end) {
  auto bucketMap = [&](std::string_view key, std::string_view activity) {
    return Figure{key, [&app, &user, key, activity, time, id, start, end] {
                    return activityCount(app, key, user, activity, time, id, start, end);
                  }};
  };
  std::vector<Figure> figures;
  figures.push_back(bucketMap("downloads", "file_download"));
  figures.push_back(bucketMap("uploads", "file_upload"));
  figures.push_back(bucketMap("shares", "file_share"));
  figures.push_back(bucketMap("created", "file_create"));
  figures.push_back(bucketMap("deleted", "file_delete"));
  figures.push_back({"largestFiles", [&]() -> boost::json::value {
                       if (!app.Store.File) {
                         readFailed("largestFiles", "no file store");
                         return nullptr;
                       }
                       auto files = app.Store.File->GetLargestFiles(id, start, end);
                       if (!files) {
                         readFailed("largestFiles", files.error().detail);
                         return nullptr;
                       }
                       return ToJson(*files);
                     }});
  figures.push_back({"recentActivity", [&]() -> boost::json::value {
                       if (!app.Store.Activity) {
                         readFailed("recentActivity", "no activity store");
                         return nullptr;
                       }
                       auto events = app.Store.Activity->GetRecentUserActivity(id);
                       if (!events) {
                         readFailed("recentActivity", events.error().detail);
                         return nullptr;
                       }
                       boost::json::array list;
                       list.reserve(events->size());
                       for (const Activity& a : *events) list.push_back(ToJson(a));
                       return list;
                     }});
  figures.push_back({"typeCount", [&]() -> boost::json::value {
                       if (!app.Store.File) {
                         readFailed("typeCount", "no file store");
                         return nullptr;
                       }
                       const auto counts =
                           app.Store.File->GetFileTypeCount(user, id, time, start, end, run);
                       boost::json::object o;
                       for (const MimeGroup& g : kMimeGroups) {
                         o.emplace(g.name, counts.at(std::string(g.name)));
                       }
                       o.emplace(kOtherGroup, counts.at(std::string(kOtherGroup)));
                       return o;
                     }});
  figures.push_back({"activityTypeCount", [&]() -> boost::json::value {
                       return getFileTypeActivities(app, user.ID, id, start, end);
                     }});
  figures.push_back({"storageSize", [&] { return storageSize(app, id); }, 0});
  return runFigures(run, figures);
}

}  // namespace

std::expected<boost::json::value, AppError> GetAnalytics(
    App& app, const User& user, std::string_view appName, std::string_view time,
    std::string_view userID, std::string_view start, std::string_view end) {
  if (userID.empty()) return std::unexpected(kBadRequest);
  auto window = ReadUserWindow(app.Store.User, userID, start, end, "statistics");
  if (!window) return std::unexpected(window.error());
  const auto& [id, from, to] = *window;
  if (appName == "files") {
    return filesDashboard(app, app.workGuards->StatisticsReads(), user, time, id, from, to);
  }
  if (appName == "projects") return getProjectAnalytics(app, user, time, id, from, to);
  return boost::json::value(nullptr);
}

namespace {

boost::json::value getProjectAnalytics(App& app, const User& user, std::string_view time,
                                       std::string_view id, std::int64_t start, std::int64_t end) {
  auto bucketMap = [&](std::string_view key, std::string_view activity) {
    return Figure{key, [&app, &user, key, activity, time, id, start, end] {
                    return activityCount(app, key, user, activity, time, id, start, end);
                  }};
  };
  std::vector<Figure> figures;
  figures.push_back({"taskCount", [&]() -> boost::json::value {
                       if (!app.Store.Projects) {
                         readFailed("taskCount", "no projects store");
                         return nullptr;
                       }
                       auto counts = app.Store.Projects->GetTaskStatusCount(user.ID, id);
                       if (!counts) {
                         readFailed("taskCount", counts.error().detail);
                         return nullptr;
                       }
                       return countsJson(*counts);
                     }});
  figures.push_back(bucketMap("created", "task_create"));
  figures.push_back(bucketMap("completed", "task_status_complete"));
  figures.push_back(bucketMap("closed", "task_status_closed"));
  return runFigures(app.workGuards->StatisticsReads(), figures);
}

boost::json::value getFileTypeActivities(App& app, std::string_view userID, std::string_view id,
                                         std::int64_t start, std::int64_t end) {
  // The order of the answer's keys; "other" has no activity figure.
  constexpr std::array<std::string_view, 8> order{"doc",   "xls",   "ppt",   "text",
                                                  "image", "video", "audio", "pdf"};
  std::vector<Figure> figures;
  for (std::string_view name : order) {
    const MimeGroup* group = FindMimeGroup(name);
    figures.push_back({name, [&app, group, userID, id, start, end]() -> boost::json::value {
                         const std::string read = "activityTypeCount." + std::string(group->name);
                         if (!app.Store.Activity) {
                           readFailed(read, "no activity store");
                           return nullptr;
                         }
                         auto counts = app.Store.Activity->GetFileTypeActivities(
                             userID, group->types, id, start, end);
                         if (!counts) {
                           readFailed(read, counts.error().detail);
                           return nullptr;
                         }
                         return countsJson(*counts);
                       }});
  }
  return runFigures(app.workGuards->StatisticsReads(), figures);
}

}  // namespace

}  // namespace orvalis
