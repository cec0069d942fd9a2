// The store interface for notification records in the table notifications.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/notification.h"
#include "domain/user.h"

namespace orvalis {

class NotificationStore {
 public:
  virtual ~NotificationStore() = default;

  // Writes a new unread, unsent notification from `sender` stamped now; the record as written
  // (Subject empty).
  virtual std::expected<NotificationMessage, StoreError> Create(
      const User& sender, std::string_view message, std::string_view receiver,
      std::string_view app, std::string_view notificationType, std::string_view item) = 0;
  // Deletes the receiver's notification; another receiver's or a missing one changes nothing.
  virtual std::expected<void, StoreError> Delete(std::string_view id, std::string_view user) = 0;
  // The receiver's notifications of the last 7 days (created after now - 604800), newest first.
  virtual std::expected<std::vector<NotificationMessage>, StoreError> Get(
      std::string_view receiverID) = 0;
  // Every unread notification whose sent flag equals `status`, in table order.
  virtual std::expected<std::vector<NotificationMessage>, StoreError> GetBySentStatus(
      bool status) = 0;
  // Marks the listed notifications of the receiver as read; an empty list runs nothing.
  virtual std::expected<void, StoreError> MarkAsRead(const std::vector<std::string>& ids,
                                                     std::string_view receiver) = 0;
  // Marks the notifications as mailed; an empty list runs nothing.
  virtual std::expected<void, StoreError> MarkAsSent(
      const std::vector<NotificationMessage>& notifications) = 0;
};

using NotificationStorePtr = std::shared_ptr<NotificationStore>;

}  // namespace orvalis
