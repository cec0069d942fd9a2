// The pools of app/pools.h that keep costly work on demand within the App's limits.
#include "app/pools.h"

#include <algorithm>
#include <thread>

#include "app/app.h"
#include "platform/crypto/bcrypt.h"

namespace orvalis {

std::shared_ptr<WorkGuards> NewWorkGuards() { return std::make_shared<WorkGuards>(); }

platform::crypto::PasswordPool& WorkGuards::Passwords(const AppLimits& limits) {
  std::call_once(passwordsOnce_, [&] {
    passwords_ = std::make_unique<platform::crypto::PasswordPool>(limits.PasswordThreads,
                                                                  limits.PasswordQueue);
    // Made with the pool, before any sign-in needs it: otherwise the first refusal of an
    // unknown address would cost a hash more than a wrong password does.
    (void)platform::crypto::DummyHash();
  });
  return *passwords_;
}

platform::image::ThumbnailJobs& WorkGuards::Thumbnails(const AppLimits& limits) {
  std::call_once(thumbnailsOnce_, [&] {
    thumbnails_ = std::make_unique<platform::image::ThumbnailJobs>(limits.ThumbnailJobs);
  });
  return *thumbnails_;
}

platform::TaskBatchRunner WorkGuards::StatisticsReads() {
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
  std::call_once(statisticsOnce_, [&] {
    // A full queue refuses a helper and its batch runs more of its reads on the caller.
    statisticsHelpers_ = std::make_unique<platform::WorkerPool>(platform::WorkerPool::Options{
        .threads = threads, .capacity = threads * 4, .startOnDemand = true, .warm = 1});
  });
  return platform::TaskBatchRunner(statisticsHelpers_.get(), threads);
}

}  // namespace orvalis
