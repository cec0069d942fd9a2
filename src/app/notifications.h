// Notifications: routing by preference, the websocket hub, e-mail, and the user's list.
// Records of file events are written with CreateNotification (app/app.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/notification.h"
#include "domain/user.h"
#include "platform/http/websocket.h"

namespace orvalis {

class App;

// Routes one stored notification by the receiver's preferences: pushed to the receiver's open
// websockets and mailed where the switches of its type are "true". Runs on the caller's thread.
void notifyUser(App& app, const User& user, const NotificationMessage& record);
// notifyUser on a background task; waits while the delivery queue is full.
void StartNotifyUser(App& app, User user, NotificationMessage record);
// The receiver's notifications of the last 7 days; 400 "Failed to get notifications".
std::expected<std::vector<NotificationMessage>, AppError> GetUserNotifications(
    App& app, std::string_view receiverID);
// Marks the user's listed notifications read when status is true; 400 "Bad request".
std::optional<AppError> ReadNotification(App& app, bool status, const std::vector<std::string>& ids,
                                         std::string_view user);
// Deletes the user's notification; 400 "Bad request".
std::optional<AppError> DeleteNotification(App& app, std::string_view id, std::string_view user);
// Registers an upgraded notification websocket of the user, opened in the session
// `sessionKey`, with the hub and starts its reader and writer. Always succeeds.
std::optional<AppError> NewWebsocketConnection(App& app, platform::http::WebSocket conn,
                                               const User& user, std::string sessionKey = {});
// The notification e-mail of one record (with its Subject), unless the receiver's
// "send_email_notifications" is "never"; marks it sent once the send was attempted. The
// error text of a step that ended it early.
std::optional<std::string> generateEmail(App& app, const NotificationMessage& record);
// The invitation and the password-reset mail with the one-time link; failures are logged.
// They block on SMTP: callers run them on a background task (RunMailTask).
void SendFinishRegistrationEmail(App& app, const User& user, const std::string& token);
void SendPasswordResetEmail(App& app, const User& user, const std::string& token);
// Runs a mail on the bounded mail pool, waiting while its queue is full; false (and logged)
// only when the pool is shutting down.
bool RunMailTask(App& app, std::move_only_function<void()> task);
// The address that opens the notification's item.
std::string buildLink(App& app, const NotificationMessage& record);

// The display text of a notification type in e-mails ("File share" ... "Notification").
std::string notificationPretty(std::string_view notificationType);
// A time in the server's local zone as "9:5, 2024 March 7" (no leading zeros).
std::string GetDate(std::int64_t unixSeconds);

}  // namespace orvalis
