// Notification records and their delivery: one row per receiver of a file event, then on a
// background task the receiver's switches decide whether the record is pushed to the
// receiver's open websockets and whether it is mailed.
#include <vector>

#include "app/app.h"
#include "app/errors.h"
#include "app/hub.h"
#include "app/notifications.h"
#include "app/peers.h"
#include "platform/json/json_writer.h"
#include "platform/worker_pool.h"
#include "store/notification_store.h"
#include "store/settings_store.h"
#include "store/user_store.h"

namespace orvalis {
namespace {

// Hands the record as JSON to the hub for the user's connections; the error text or none.
std::optional<std::string> sendPushNotifications(App& app, const User& user,
                                                 const NotificationMessage& record);
// Mails the record (generateEmail); its failure is logged and never reported.
std::optional<std::string> sendEmailNotification(App& app, const User& user,
                                                 const NotificationMessage& record);

// Subject of every record CreateNotification writes, whatever its type; generateEmail shows it as
// the mail's title and puts it in the mail header.
constexpr std::string_view kFileSubject = "New file notification";
// The one type whose record goes to the creator alone instead of to the item's share holders.
constexpr std::string_view kPublicDownload = "file_public_download";

}  // namespace

std::shared_ptr<NotificationTasks> NewNotificationTasks() {
  return std::make_shared<NotificationTasks>();
}

// Writes one record per receiver and queues each for delivery; there is no result, so every
// failure is only logged and the other receivers are still tried.
void CreateNotification(App& app, std::string_view fileID, const User& creator,
                        std::string_view message, std::string_view appName,
                        std::string_view notificationType) {
  if (!app.Store.Notifications) {
    ovlog::Error("notifications: the store is not available");
    return;
  }
  // Capturing by reference holds because the lambda only runs inside this call; the record it gets
  // is moved into the background task.
  auto notify = [&](const User& receiver) {
    auto record = app.Store.Notifications->Create(creator, message, receiver.ID, appName,
                                                  notificationType, fileID);
    if (!record) {
      ovlog::Error("%s", record.error().detail);
      return;
    }
    // The subject is set on the returned record after Create, so it travels with the queued copy
    // to the mail.
    record->Subject = kFileSubject;
    StartNotifyUser(app, receiver, std::move(*record));
  };

  // For a public download only the creator is told; the share-holder loop below would skip the
  // creator.
  if (notificationType == kPublicDownload) {
    notify(creator);
    return;
  }
  // Left empty when the user store is missing or its lookup fails, so then nobody is notified.
  std::vector<User> receivers;
  if (!app.Store.User) {
    ovlog::Error("notifications: the user store is not available");
  } else if (auto shared = app.Store.User->GetSharedUsers(fileID); !shared) {
    ovlog::Error("%s", shared.error().detail);
  } else {
    receivers = std::move(*shared);
  }
  for (const User& receiver : receivers) {
    // The creator never hears of their own event: shared users A and B with creator A give one
    // record, for B.
    if (receiver.ID != creator.ID) {
      notify(receiver);
    }
  }
}

void StartNotifyUser(App& app, User user, NotificationMessage record) {
  // Copied before the record is moved into the task, so the log below can still name it.
  const std::string id = record.ID;
  // Submit waits while the delivery queue is full; false means the pool is shutting down and the
  // task was dropped.
  const bool queued = app.notificationTasks->deliveries.Submit(
      [&app, user = std::move(user), record = std::move(record)] {
        notifyUser(app, user, record);
      });
  if (!queued) {
    ovlog::Error("notifications: shutting down, notification %s not delivered", id);
  }
}

void notifyUser(App& app, const User& user, const NotificationMessage& record) {
  // Stays empty when the settings store is missing or the read fails; routing still runs, on the
  // empty list.
  std::vector<Preference> switches;
  if (!app.Store.Settings) {
    ovlog::Error("notifications: the settings store is not available");
  } else if (auto stored = app.Store.Settings->GetNotifications(user.ID, kCategoryNotifications);
             !stored) {
    ovlog::Error("%s", stored.error().detail);
  } else {
    switches = std::move(*stored);
  }
  // A receiver with some stored switches gets the built-in value (not the stored system
  // default) for every name they lack.
  const NotificationDelivery route = RouteNotification(switches, record.NotificationType);
  if (route.Push) {
    // A failed push is logged and does not hold back the mail.
    if (auto err = sendPushNotifications(app, user, record)) {
      ovlog::Error("%s", *err);
    }
  }
  if (route.Email) {
    // Its result is always none, since the mail is only queued here and runs later on the mail
    // pool.
    sendEmailNotification(app, user, record);
  }
}

namespace {

std::optional<std::string> sendPushNotifications(App& app, const User& user,
                                                 const NotificationMessage& record) {
  // The only failure reported here; the outcome of PushToUser is not looked at.
  if (!app.Server.NotificationHub) {
    return std::string("notifications: the hub is not running");
  }
  PushToUser(app, user.ID, platform::json::Serialize(ToJson(record)));
  return std::nullopt;
}

// The user goes unused: generateEmail finds the receiver again by the record's ID. The record is
// copied into the task, since the caller's reference can be gone before it runs.
std::optional<std::string> sendEmailNotification(App& app, const User&,
                                                 const NotificationMessage& record) {
  // generateEmail logs each failure where it happens; the delivery goes on regardless.
  RunMailTask(app, [&app, record] { (void)generateEmail(app, record); });
  return std::nullopt;
}

}  // namespace

bool RunMailTask(App& app, std::move_only_function<void()> task) {
  // Used by notification mails and the account mails alike; a refused task is dropped, not run
  // inline.
  if (!app.notificationTasks->mails.Submit(std::move(task))) {
    ovlog::Error("mail: shutting down, mail not sent");
    return false;
  }
  return true;
}

std::expected<std::vector<NotificationMessage>, AppError> GetUserNotifications(
    App& app, std::string_view receiverID) {
  // The error for a missing store, and the fallback FromStore gets for a failed read.
  const AppError failed{"Failed to get notifications", 400};
  if (!app.Store.Notifications) return std::unexpected(failed);
  auto list = app.Store.Notifications->Get(receiverID);
  if (!list) return std::unexpected(FromStore(list.error(), failed));
  return std::move(*list);
}

std::optional<AppError> ReadNotification(App& app, bool status, const std::vector<std::string>& ids,
                                         std::string_view user) {
  if (!status) {
    return std::nullopt;  // read flags are never cleared
  }
  if (!app.Store.Notifications) return kBadRequest;
  if (auto marked = app.Store.Notifications->MarkAsRead(ids, user); !marked) {
    return FromStore(marked.error(), kBadRequest);
  }
  return std::nullopt;
}

std::optional<AppError> DeleteNotification(App& app, std::string_view id, std::string_view user) {
  // A missing store and a failed delete give the same 400, without the store's detail.
  if (!app.Store.Notifications || !app.Store.Notifications->Delete(id, user)) {
    return kBadRequest;
  }
  return std::nullopt;
}

std::optional<AppError> NewWebsocketConnection(App& app, platform::http::WebSocket conn,
                                               const User& user, std::string sessionKey) {
  // The session key may be empty, its default; the new Client shares the hub pointer.
  registerClient(std::make_shared<Client>(app.Server.NotificationHub, std::move(conn), user.ID,
                                          std::move(sessionKey)));
  return std::nullopt;
}

}  // namespace orvalis
