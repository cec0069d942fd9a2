// The App's pools and limiters, in one place: what keeps costly work on demand within the
// server's limits (the sign-in failure counts, the bcrypt pool, the thumbnail job slots and the
// helpers of statistics reads) and the background pools of notification delivery and mail.
// The App owns one WorkGuards and one NotificationTasks (App::workGuards, App::notificationTasks,
// made with the App); they are declared last in App, so that their threads are joined before any
// state they use goes. The request workers belong to the server (platform/http).
#pragma once

#include <memory>
#include <mutex>

#include "app/auth_throttle.h"
#include "platform/crypto/password_pool.h"
#include "platform/image/thumbnail.h"
#include "platform/task_batch.h"
#include "platform/worker_pool.h"

namespace orvalis {

struct AppLimits;  // app/app.h

// The pools are built on first use from the App's limits, so that a test (or the start
// command) can set those first. Its threads touch nothing else of the App.
class WorkGuards {
 public:
  // The sign-in counts of this process alone, which stand in while the shared ones fail
  // (SharedThrottle, app/auth_throttle.h).
  SignInThrottle SignIns;

  platform::crypto::PasswordPool& Passwords(const AppLimits& limits);
  platform::image::ThumbnailJobs& Thumbnails(const AppLimits& limits);
  // The helpers that run the reads of statistics requests beside their callers, one thread per
  // core for all requests together.
  platform::TaskBatchRunner StatisticsReads();

 private:
  std::once_flag passwordsOnce_, thumbnailsOnce_, statisticsOnce_;
  std::unique_ptr<platform::crypto::PasswordPool> passwords_;
  std::unique_ptr<platform::image::ThumbnailJobs> thumbnails_;
  std::unique_ptr<platform::WorkerPool> statisticsHelpers_;
};
std::shared_ptr<WorkGuards> NewWorkGuards();

// Deliveries are quick (a preferences read and a hand-over to the hub); mails wait on SMTP, so
// they have a pool of their own and a slow mail server never delays a push.
// A full queue makes the submitter wait for room, so a burst of events slows its producers
// instead of growing memory without end or losing a push or a mail.
class NotificationTasks {
 public:
  platform::WorkerPool mails{
      {.threads = 4, .capacity = 1000, .startOnDemand = true, .waitForRoom = true, .warm = 1}};
  // After mails: goes first, so no delivery outlives them.
  platform::WorkerPool deliveries{
      {.threads = 4, .capacity = 10000, .startOnDemand = true, .waitForRoom = true, .warm = 1}};
};
std::shared_ptr<NotificationTasks> NewNotificationTasks();

}  // namespace orvalis
