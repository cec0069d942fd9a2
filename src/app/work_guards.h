// What keeps costly work on demand within the server's limits: the sign-in failure counts, the
// bcrypt pool and the thumbnail job slots. The pools are built on first use from the App's
// limits, so that a test (or the start command) can set those first.
#pragma once

#include <memory>
#include <mutex>

#include "app/app.h"
#include "app/auth_throttle.h"
#include "platform/crypto/password_pool.h"
#include "platform/image/thumbnail.h"
#include "platform/task_batch.h"
#include "platform/worker_pool.h"

namespace orvalis {

class WorkGuards {
 public:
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

}  // namespace orvalis
