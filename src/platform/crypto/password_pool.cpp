/*
 * Runs CheckPassword and HashPassword on a WorkerPool that starts threads as work arrives and
 * keeps one warm. Each call wraps its work in a packaged_task, submits it and blocks on the
 * future, so an empty optional means the pool refused the work or dropped it.
 */
#include "platform/crypto/password_pool.h"

#include <algorithm>
#include <future>
#include <thread>

#include "platform/crypto/bcrypt.h"

namespace platform::crypto {
namespace {

std::size_t workersFor(std::size_t asked) {
  if (asked > 0) return asked;
  // hardware_concurrency may report 0, hence the floor of one.
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

}  // namespace

// threads_ is declared before pool_ and so is set first, which the pool's options rely on. With 4
// threads, the default allows 8 waiting calls.
PasswordPool::PasswordPool(std::size_t threads, std::size_t maxWaiting)
    : threads_(workersFor(threads)),
      // Sign-ins come in bursts: threads start with them, and one is kept.
      pool_(WorkerPool::Options{.threads = threads_,
                                .capacity = maxWaiting > 0 ? maxWaiting : 2 * threads_,
                                .startOnDemand = true,
                                .warm = 1}) {}

template <class Work>
auto PasswordPool::run(Work work) -> std::optional<decltype(work())> {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  if (!pool_.Submit([task = std::move(task)]() mutable { task(); })) return std::nullopt;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the pool shut down before the check ran
  }
}

std::optional<bool> PasswordPool::Check(std::string hash, std::string password) {
  return run([hash = std::move(hash), password = std::move(password)] {
    return CheckPassword(hash, password);
  });
}

std::optional<std::expected<std::string, std::string>> PasswordPool::Hash(std::string password) {
  return run([password = std::move(password)] { return HashPassword(password); });
}

}  // namespace platform::crypto
