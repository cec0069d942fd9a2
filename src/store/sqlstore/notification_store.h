// Notification records in MySQL.
#pragma once

#include "platform/mysql/pool.h"
#include "store/notification_store.h"

namespace orvalis::sqlstore {

// MySQL implementation of NotificationStore. Each method runs its statement on the shared pool Db
// and passes a failed query's StoreError through unchanged.
class notificationRepository final : public NotificationStore {
 public:
  explicit notificationRepository(platform::mysql::PoolPtr db);

  std::expected<NotificationMessage, StoreError> Create(const User& sender,
                                                        std::string_view message,
                                                        std::string_view receiver,
                                                        std::string_view app,
                                                        std::string_view notificationType,
                                                        std::string_view item) override;
  std::expected<void, StoreError> Delete(std::string_view id, std::string_view user) override;
  // Lists only the receiver's last seven days, newest first.
  std::expected<std::vector<NotificationMessage>, StoreError> Get(
      std::string_view receiverID) override;
  // Returns only unread notifications whose sent flag equals status.
  std::expected<std::vector<NotificationMessage>, StoreError> GetBySentStatus(
      bool status) override;
  // An empty ids list does nothing, and only the receiver's own notifications change.
  std::expected<void, StoreError> MarkAsRead(const std::vector<std::string>& ids,
                                             std::string_view receiver) override;
  std::expected<void, StoreError> MarkAsSent(
      const std::vector<NotificationMessage>& notifications) override;

  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
