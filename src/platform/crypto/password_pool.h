// bcrypt work on a bounded pool of its own: a sign-in costs a large part of a second of CPU, so
// a burst of them runs on a few threads (about one per core) while the request workers stay
// free for everyone else, and callers past a short queue are turned away at once instead of
// piling up behind it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "platform/worker_pool.h"

namespace platform::crypto {

class PasswordPool {
 public:
  // `threads` workers (0: one per core); at most `maxWaiting` calls wait for a free worker
  // (0: twice the workers).
  PasswordPool(std::size_t threads, std::size_t maxWaiting);

  // CheckPassword on a worker, the caller waiting for it; none when the queue is full.
  std::optional<bool> Check(std::string hash, std::string password);
  // HashPassword on a worker; none when the queue is full.
  std::optional<std::expected<std::string, std::string>> Hash(std::string password);

  std::size_t Threads() const { return threads_; }

 private:
  // Runs `work` on the pool and waits for its result; none when the pool turned it away.
  template <class Work>
  auto run(Work work) -> std::optional<decltype(work())>;

  std::size_t threads_;
  WorkerPool pool_;
};

}  // namespace platform::crypto
