/*
 * Reads and writes the activity log for the activity store: one insert, and views that select the
 * nine activity columns with a user's name joined in. Every read goes through readActivity for the
 * plain columns and decodeParameters for the JSON parameters column. The views differ on a bad
 * document: a file history keeps the event without parameters, while the typed and recent views
 * fail the whole read with an Invalid error. An id of "all" drops the per-user filter wherever a
 * view takes one.
 */
#include "store/sqlstore/activity_store.h"

#include <boost/json.hpp>

#include "shared/ovlog/ovlog.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {

using platform::mysql::Params;

namespace {

// The order here fixes the indexes the readers use: parameters at 7, created at 8, and any joined
// user columns from 9 on.
constexpr std::string_view kColumns =
    "activity.id, activity.app, activity.type, activity.user_id, activity.affected_user, "
    "activity.item_id, activity.parent_id, activity.parameters, activity.created";

// The nine columns of a row; the parameters text is left to the caller, which decides what an
// undecodable one means.
Activity readActivity(const platform::mysql::Row& r) {
  // Column 7 is skipped on purpose, so Parameters stays empty until a caller decodes it.
  Activity a;
  a.ID = r.Text(0);
  a.App = r.Text(1);
  a.Type = r.Text(2);
  a.UserID = r.Text(3);
  a.AffectedUser = r.Text(4);
  a.ItemID = r.Text(5);
  a.ParentID = r.Text(6);
  a.Created = r.Int64(8);
  return a;
}

// Gives the decoded object, the parser's message when the text is not JSON, or a fixed message
// when it is JSON but not an object, such as an array or a number.
std::expected<boost::json::object, std::string> decodeParameters(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::unexpected(ec.message());
  if (!v.is_object()) return std::unexpected("parameters are not a JSON object");
  return std::move(v.as_object());
}

// One history query: the events whose `column` names the item, newest first, with the actor's
// full name.
std::expected<std::vector<Activity>, StoreError> historyBy(platform::mysql::Pool& db,
                                                           std::string_view column,
                                                           std::string_view id) {
  // The column name is spliced into the SQL text, and only the two fixed names "parent_id" and
  // "item_id" are passed to it; the id itself is bound. Users are joined on the affected user, not
  // the acting one.
  auto rows = db.Query("SELECT " + std::string(kColumns) +
                           ", users.name, users.lastname FROM activity JOIN users ON users.id = "
                           "activity.affected_user WHERE activity." +
                           std::string(column) + " = ? ORDER BY activity.created DESC",
                       {id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Activity> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    Activity a = readActivity(r);
    // Name and last name joined with one space, so a user with an empty last name gets a trailing
    // space.
    a.UserName = r.Text(9) + " " + r.Text(10);
    // A history still shows an event whose parameters cannot be read, without them.
    if (auto p = decodeParameters(r.Text(7))) a.Parameters = std::move(*p);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::expected<void, StoreError> activityRepository::CreateActivity(
    std::string_view userID, std::string_view app, std::string_view activityType,
    std::string_view parentID, std::string_view itemID, std::string_view parameters) {
  // Nine values in table column order: a fresh ID, app, type, the caller as both user_id and
  // affected_user, item, parent, the parameters text stored as given, and the current time.
  auto r = Db->Exec("INSERT INTO activity VALUES(?,?,?,?,?,?,?,?,?)",
                    {utils::NewID(), app, activityType, userID, userID, itemID, parentID,
                     parameters, utils::Now()});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::vector<Activity>, StoreError> activityRepository::GetFileActivity(
    const File& file) {
  std::vector<Activity> out;
  // For a folder the events of its direct children come first, newest first, then the folder's own
  // events, newest first; the two lists are appended, not merged by time, and a failed first read
  // returns before the second runs.
  if (file.IsFolder) {
    auto children = historyBy(*Db, "parent_id", file.ID);
    if (!children) return std::unexpected(children.error());
    out = std::move(*children);
  }
  auto own = historyBy(*Db, "item_id", file.ID);
  if (!own) return std::unexpected(own.error());
  out.insert(out.end(), std::make_move_iterator(own->begin()),
             std::make_move_iterator(own->end()));
  return out;
}

std::expected<std::vector<Activity>, StoreError> activityRepository::GetActivityByType(
    std::string_view activityType, std::string_view id, std::int64_t start, std::int64_t end) {
  std::string sql = "SELECT " + std::string(kColumns) +
                    ", users.username FROM activity JOIN users ON activity.user_id = users.id "
                    "WHERE activity.type = ?";
  Params params{activityType};
  // "all" reads every user's events of the type; any other id keeps only events whose user_id is
  // that id.
  if (id != "all") {
    sql += " AND activity.user_id = ?";
    params.emplace_back(id);
  }
  // Both bounds are strict: with start 100 and end 200, events created at 100 or at 200 are left
  // out.
  sql += " AND activity.created > ? AND activity.created < ?";
  params.emplace_back(start);
  params.emplace_back(end);
  auto rows = Db->Query(sql, params);
  if (!rows) {
    // The failure is logged here as well as returned.
    ovlog::Error("%s", rows.error().detail);
    return std::unexpected(rows.error());
  }
  std::vector<Activity> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    Activity a = readActivity(r);
    // Here the name is the acting user's username alone, joined on user_id, unlike the full name
    // of the affected user in a history.
    a.UserName = r.Text(9);
    auto p = decodeParameters(r.Text(7));
    // One undecodable parameters document fails the whole view; rows read before it are dropped.
    if (!p) return std::unexpected(StoreError::Invalid(p.error()));
    a.Parameters = std::move(*p);
    out.push_back(std::move(a));
  }
  return out;
}

// Beside the views above because it reads whole rows as they do; the other statistics reads are
// in statistics_store.cpp.
std::expected<std::vector<Activity>, StoreError> activityRepository::GetRecentUserActivity(
    std::string_view id) {
  // Only events of the files app, and the rows carry no user name.
  std::string sql = "SELECT " + std::string(kColumns) + " FROM activity WHERE app = ?";
  Params params{"files"};
  if (id != "all") {
    sql += " AND user_id = ?";
    params.emplace_back(id);
  }
  // The order and limit are added after the optional user filter so they close the statement: the
  // ten newest matching events.
  auto rows = Db->Query(sql + " ORDER BY created DESC LIMIT 10", params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Activity> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    Activity a = readActivity(r);
    auto p = decodeParameters(r.Text(7));
    if (!p) return std::unexpected(StoreError::Invalid(p.error()));
    a.Parameters = std::move(*p);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace orvalis::sqlstore
