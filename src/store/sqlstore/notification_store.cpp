/*
 * Stores notifications in MySQL. Create fills a record with a new ID and the current time and
 * inserts it. The readers share one column list and map rows by position, and the two updates set
 * the read or the sent flag on a list of IDs. Get lists one receiver's notifications from the last
 * seven days, newest first; GetBySentStatus returns the unread ones with the given sent flag.
 */
#include "store/sqlstore/notification_store.h"

#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {
namespace {

using platform::mysql::Params;
using platform::mysql::Row;

// The column order here is the position order scanNotification reads.
constexpr std::string_view kSelect =
    "SELECT id, sender, message, receiver, app, notification_type, item_id, is_read, is_sent, "
    "created FROM notifications";
// 7 × 24 × 3600 = 604800, seven days counted in seconds.
constexpr std::int64_t kListingWindow = 604800;  // seven days

NotificationMessage scanNotification(const Row& r) {
  NotificationMessage n;
  n.ID = r.Text(0);
  n.Sender = r.Text(1);
  n.Message = r.Text(2);
  n.Receiver = r.Text(3);
  n.App = r.Text(4);
  n.NotificationType = r.Text(5);
  n.ItemID = r.Text(6);
  n.IsRead = r.Bool(7);
  n.IsSent = r.Bool(8);
  n.Created = r.Int64(9);
  return n;
}

std::vector<NotificationMessage> scanAll(const platform::mysql::Rows& rows) {
  std::vector<NotificationMessage> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(scanNotification(r));
  return out;
}

}  // namespace

notificationRepository::notificationRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

std::expected<NotificationMessage, StoreError> notificationRepository::Create(
    const User& sender, std::string_view message, std::string_view receiver,
    std::string_view app, std::string_view notificationType, std::string_view item) {
  // IsRead and IsSent are inserted as they stand in a default-constructed NotificationMessage, and
  // the returned record matches what was written.
  NotificationMessage n;
  n.ID = utils::NewID();
  n.Sender = sender.ID;
  n.Message = message;
  n.Receiver = receiver;
  n.App = app;
  n.NotificationType = notificationType;
  n.ItemID = item;
  n.Created = utils::Now();
  auto r = Db->Exec(
      "INSERT INTO notifications (id, sender, message, receiver, app, notification_type, item_id, "
      "is_read, is_sent, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {n.ID, n.Sender, n.Message, n.Receiver, n.App, n.NotificationType, n.ItemID, n.IsRead,
       n.IsSent, n.Created});
  if (!r) return std::unexpected(r.error());
  return n;
}

std::expected<void, StoreError> notificationRepository::Delete(std::string_view id,
                                                               std::string_view user) {
  // The receiver test limits deletion to the user's own notifications. A missing or foreign ID
  // still returns success, because the affected count is not checked.
  auto r = Db->Exec("DELETE FROM notifications WHERE id = ? AND receiver = ?", {id, user});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::vector<NotificationMessage>, StoreError> notificationRepository::Get(
    std::string_view receiverID) {
  // created > since leaves out a notification that is exactly seven days old.
  const std::int64_t since = utils::Now() - kListingWindow;
  auto rows = Db->Query(std::string(kSelect) +
                            " WHERE receiver = ? AND created > ? ORDER BY created DESC",
                        {receiverID, since});
  if (!rows) return std::unexpected(rows.error());
  return scanAll(*rows);
}

std::expected<std::vector<NotificationMessage>, StoreError>
notificationRepository::GetBySentStatus(bool status) {
  auto rows =
      Db->Query(std::string(kSelect) + " WHERE is_sent = ? AND is_read = ?", {status, false});
  if (!rows) return std::unexpected(rows.error());
  return scanAll(*rows);
}

std::expected<void, StoreError> notificationRepository::MarkAsRead(
    const std::vector<std::string>& ids, std::string_view receiver) {
  // An empty list returns early, since IN () is not valid SQL.
  if (ids.empty()) return {};
  // The IDs fill the IN list, and the receiver goes last for the final placeholder; IDs belonging
  // to other receivers stay unread.
  Params params(ids.begin(), ids.end());
  params.emplace_back(receiver);
  auto r = Db->Exec("UPDATE notifications SET is_read = 1 WHERE id IN (" +
                        platform::mysql::Placeholders(ids.size()) + ") AND receiver = ?",
                    params);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, StoreError> notificationRepository::MarkAsSent(
    const std::vector<NotificationMessage>& notifications) {
  // An empty list returns early for the same IN () reason.
  if (notifications.empty()) return {};
  Params params;
  params.reserve(notifications.size());
  // Marks by ID alone, with no receiver test.
  for (const NotificationMessage& n : notifications) params.emplace_back(n.ID);
  auto r = Db->Exec("UPDATE notifications SET is_sent = 1 WHERE id IN (" +
                        platform::mysql::Placeholders(notifications.size()) + ")",
                    params);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace orvalis::sqlstore
