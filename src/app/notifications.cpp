// Notification records and their delivery: one row per receiver of a file event, then on a
// background task the receiver's switches decide whether the record is pushed to the
// receiver's open websockets and whether it is mailed.
#include <vector>

#include "app/app.h"
#include "app/errors.h"
#include "app/hub.h"
#include "platform/json/json_writer.h"
#include "platform/worker_pool.h"
#include "store/notification_store.h"
#include "store/settings_store.h"
#include "store/user_store.h"

namespace orvalis {
namespace {

constexpr std::string_view kFileSubject = "New file notification";
constexpr std::string_view kPublicDownload = "file_public_download";

}  // namespace

// Deliveries are quick (a preferences read and a hand-over to the hub); mails wait on SMTP, so
// they have a pool of their own and a slow mail server never delays a push.
// A full queue refuses the task, so a burst of events never blocks the request that caused it.
class NotificationTasks {
 public:
  platform::WorkerPool mails{{.threads = 4, .capacity = 1000, .startOnDemand = true}};
  // After mails: goes first, so no delivery outlives them.
  platform::WorkerPool deliveries{{.threads = 4, .capacity = 10000, .startOnDemand = true}};
};

std::shared_ptr<NotificationTasks> newNotificationTasks() {
  return std::make_shared<NotificationTasks>();
}

void App::CreateNotification(std::string_view fileID, const User& creator,
                             std::string_view message, std::string_view app,
                             std::string_view notificationType) {
  if (!Store.Notifications) {
    ovlog::Error("notifications: the store is not available");
    return;
  }
  auto notify = [&](const User& receiver) {
    auto record = Store.Notifications->Create(creator, message, receiver.ID, app,
                                              notificationType, fileID);
    if (!record) {
      ovlog::Error("%s", record.error().detail);
      return;
    }
    record->Subject = kFileSubject;
    StartNotifyUser(receiver, std::move(*record));
  };

  if (notificationType == kPublicDownload) {
    notify(creator);
    return;
  }
  std::vector<User> receivers;
  if (!Store.User) {
    ovlog::Error("notifications: the user store is not available");
  } else if (auto shared = Store.User->GetSharedUsers(fileID); !shared) {
    ovlog::Error("%s", shared.error().detail);
  } else {
    receivers = std::move(*shared);
  }
  for (const User& receiver : receivers) {
    if (receiver.ID != creator.ID) {
      notify(receiver);
    }
  }
}

void App::StartNotifyUser(User user, NotificationMessage record) {
  const std::string id = record.ID;
  const bool queued = notificationTasks->deliveries.Submit(
      [this, user = std::move(user), record = std::move(record)] { notifyUser(user, record); });
  if (!queued) {
    ovlog::Error("notifications: delivery queue full, notification %s not delivered", id);
  }
}

void App::notifyUser(const User& user, const NotificationMessage& record) {
  std::vector<Preference> switches;
  if (!Store.Settings) {
    ovlog::Error("notifications: the settings store is not available");
  } else if (auto stored = Store.Settings->GetNotifications(user.ID, kCategoryNotifications);
             !stored) {
    ovlog::Error("%s", stored.error().detail);
  } else {
    switches = std::move(*stored);
  }
  // A receiver with some stored switches gets the built-in value (not the stored system
  // default) for every name they lack.
  const NotificationDelivery route = RouteNotification(switches, record.NotificationType);
  if (route.Push) {
    if (auto err = sendPushNotifications(user, record)) {
      ovlog::Error("%s", *err);
    }
  }
  if (route.Email) {
    sendEmailNotification(user, record);
  }
}

std::optional<std::string> App::sendPushNotifications(const User& user,
                                                      const NotificationMessage& record) {
  const auto& hub = Server.NotificationHub;
  if (!hub) {
    return std::string("notifications: the hub is not running");
  }
  hub->Broadcast(platform::json::Serialize(ToJson(record)), user.ID);
  return std::nullopt;
}

std::optional<std::string> App::sendEmailNotification(const User&,
                                                      const NotificationMessage& record) {
  // generateEmail logs each failure where it happens; the delivery goes on regardless.
  RunMailTask([this, record] { (void)generateEmail(record); });
  return std::nullopt;
}

bool App::RunMailTask(std::move_only_function<void()> task) {
  if (!notificationTasks->mails.Submit(std::move(task))) {
    ovlog::Error("mail: queue full, mail not sent");
    return false;
  }
  return true;
}

std::expected<std::vector<NotificationMessage>, AppError> App::GetUserNotifications(
    std::string_view receiverID) {
  const AppError failed{"Failed to get notifications", 400};
  if (!Store.Notifications) return std::unexpected(failed);
  auto list = Store.Notifications->Get(receiverID);
  if (!list) return std::unexpected(FromStore(list.error(), failed));
  return std::move(*list);
}

std::optional<AppError> App::ReadNotification(bool status, const std::vector<std::string>& ids,
                                              std::string_view user) {
  if (!status) {
    return std::nullopt;  // read flags are never cleared
  }
  if (!Store.Notifications) return kBadRequest;
  if (auto marked = Store.Notifications->MarkAsRead(ids, user); !marked) {
    return FromStore(marked.error(), kBadRequest);
  }
  return std::nullopt;
}

std::optional<AppError> App::DeleteNotification(std::string_view id, std::string_view user) {
  if (!Store.Notifications || !Store.Notifications->Delete(id, user)) {
    return kBadRequest;
  }
  return std::nullopt;
}

std::optional<AppError> App::NewWebsocketConnection(platform::http::WebSocket conn,
                                                    const User& user) {
  registerClient(std::make_shared<Client>(Server.NotificationHub, std::move(conn), user.ID));
  return std::nullopt;
}

}  // namespace orvalis
