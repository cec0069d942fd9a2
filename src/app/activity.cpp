// The activity log: writing events for every area, and the two views of it.
#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <boost/json.hpp>

#include "app/activity.h"
#include "app/app.h"
#include "app/errors.h"
#include "app/user_window.h"
#include "platform/json/json_writer.h"
#include "store/activity_store.h"
#include "store/file_store.h"
#include "store/user_store.h"

namespace orvalis {

namespace {

// The object with its keys in byte order, as an encoded map would have them.
boost::json::object sortedByKey(const boost::json::object& in) {
  // Sorts pointers to the pairs rather than the pairs, then copies each key and value once into
  // the result. Keys compare bytewise, so the keys type, name and size come out as name, size,
  // type.
  std::vector<const boost::json::key_value_pair*> pairs;
  pairs.reserve(in.size());
  for (const auto& kv : in) pairs.push_back(&kv);
  std::sort(pairs.begin(), pairs.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  boost::json::object out;
  out.reserve(pairs.size());
  for (const auto* kv : pairs) out.emplace(kv->key(), kv->value());
  return out;
}

// std::from_chars accepts a leading '-' but not '+', so a single '+' is stripped first. "+42"
// gives 42, while "", "+", "4x" and values beyond the int64 range give no number.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;  // "+-5" is no number
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Drops the events of a folder's children that the user cannot reach now (one batched check
// over their distinct items): reading the folder must not tell what happens to an item taken
// back from him. What he did himself, he knows already.
std::expected<void, StoreError> dropUnreachableChildren(App& app, const User& user,
                                                        std::string_view folderID,
                                                        std::vector<Activity>& events) {
  // Collects each distinct item once, skipping the folder itself and events the user made; the
  // erase below applies the same two tests.
  std::vector<std::string> items;
  std::unordered_set<std::string> seen;
  for (const Activity& a : events) {
    if (a.ItemID != folderID && a.UserID != user.ID && seen.insert(a.ItemID).second) {
      items.push_back(a.ItemID);
    }
  }
  // With nothing to check there is no store call and the events stay as they are.
  if (items.empty()) return {};
  // Without a file store, reachability cannot be decided, so the whole read fails instead of
  // keeping the events.
  if (!app.Store.File) return std::unexpected(StoreError::Unavailable("no file store"));
  auto reachable = app.Store.File->FindFiles(user, items);
  if (!reachable) return std::unexpected(reachable.error());
  std::unordered_set<std::string> may;
  for (const File& f : *reachable) may.insert(f.ID);
  // Erases events whose items FindFiles did not return. For example, events on items a, a and b
  // with only b returned lose both a events.
  std::erase_if(events, [&](const Activity& a) {
    return a.ItemID != folderID && a.UserID != user.ID && !may.contains(a.ItemID);
  });
  return {};
}

}  // namespace

// The size is written as decimal text; CreateActivity sorts the keys, so the insertion order here
// does not reach the stored text.
boost::json::object FileActivityParameters(const File& file, bool withSize) {
  boost::json::object p{{"name", file.DisplayName}};
  if (withSize) p["size"] = std::to_string(file.Size);
  p["type"] = file.Type;
  return p;
}

// Never reports failure to its caller: a missing activity store and a failed write are only
// logged.
void CreateActivity(App& app, std::string_view userID, std::string_view appName,
                    std::string_view activityType, std::string_view parentID,
                    std::string_view itemID, const boost::json::object& parameters) {
  if (!app.Store.Activity) {
    ovlog::Error("activity: no activity store");
    return;
  }
  // Keys are sorted before serializing, so equal parameter sets give the same text.
  const std::string text = platform::json::Serialize(sortedByKey(parameters));
  if (auto r =
          app.Store.Activity->CreateActivity(userID, appName, activityType, parentID, itemID, text);
      !r) {
    ovlog::Error("%s", r.error().detail);
  }
}

// Permission comes first, so an item the user cannot reach is answered with HasPermission's error
// before the log is read; store failures fall back to kNotFound.
std::expected<std::vector<Activity>, AppError> GetActivity(App& app, const User& user,
                                                           std::string_view fileID) {
  auto file = HasPermission(app, fileID, user);
  if (!file) return std::unexpected(file.error());
  if (!app.Store.Activity) return std::unexpected(kNotFound);
  auto events = app.Store.Activity->GetFileActivity(*file);
  if (!events) return std::unexpected(FromStore(events.error(), kNotFound));
  // Filters with the ID that HasPermission returned, not the ID the caller passed.
  if (auto hidden = dropUnreachableChildren(app, user, file->ID, *events); !hidden) {
    return std::unexpected(FromStore(hidden.error(), kNotFound));
  }
  return std::move(*events);
}

// Builds a report's user and time window. "all" skips the user lookup; any other ID must name a
// stored user and is replaced by the stored ID. Every failure is answered as a bad request.
std::expected<UserWindow, AppError> ReadUserWindow(const UserStorePtr& users,
                                                   std::string_view userID,
                                                   std::string_view start, std::string_view end,
                                                   std::string_view area) {
  UserWindow w{std::string(userID)};
  if (w.UserID != "all") {
    if (!users) {
      return std::unexpected(FromFailure(std::string(area) + ": no user store", kBadRequest));
    }
    auto found = users->FindUserByID(w.UserID);
    if (!found) return std::unexpected(FromStore(found.error(), kBadRequest));
    if (!*found) {
      return std::unexpected(FromFailure(std::string(area) + ": no user " + w.UserID, kBadRequest));
    }
    w.UserID = (*found)->ID;
  }
  // The ends are parsed only after the user is resolved, so an unknown user is reported before a
  // malformed window.
  const auto from = parseDecimal(start);
  const auto to = parseDecimal(end);
  if (!from || !to) {
    ovlog::Error("%s: the window %s to %s is not two decimal integers", area, start, end);
    return std::unexpected(kBadRequest);
  }
  w.From = *from;
  w.To = *to;
  return w;
}

// The user argument is unused. The window is read first, so a bad user or window is reported even
// when the activity store is missing.
std::expected<std::vector<Activity>, AppError> GetActivityByType(App& app, const User& /*user*/,
                                                                 std::string_view activityType,
                                                                 std::string_view userID,
                                                                 std::string_view start,
                                                                 std::string_view end) {
  auto window = ReadUserWindow(app.Store.User, userID, start, end, "activity");
  if (!window) return std::unexpected(window.error());
  // One error value is used both for a missing activity store and as the fallback for store
  // failures.
  const AppError failed{"Failed to retrieve activities", 400};
  if (!app.Store.Activity) return std::unexpected(failed);
  auto events =
      app.Store.Activity->GetActivityByType(activityType, window->UserID, window->From, window->To);
  if (!events) return std::unexpected(FromStore(events.error(), failed));
  return std::move(*events);
}

}  // namespace orvalis
