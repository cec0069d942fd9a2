// The bookkeeping shared by our connection pools: idle handles reused newest first, handles that
// died while idle dropped, at most maxOpen open at once (callers past the cap wait; 0 = no cap),
// at most maxIdle kept. Conn needs `bool broken` and `bool looksAlive()`.
//
// Whether an idle handle is alive is a system call, so it is asked only of handles idle for
// longer than kCheckAfter. Under load a handle comes back and goes out again within
// microseconds, and a server that drops one in that instant fails its next statement as it
// would have failed the one in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

template <class Conn>
class HandlePool {
  using Clock = std::chrono::steady_clock;

 public:
  static constexpr std::chrono::milliseconds kCheckAfter{100};

  HandlePool(std::size_t maxOpen, std::size_t maxIdle) : maxOpen_(maxOpen), maxIdle_(maxIdle) {}

  // An idle handle that still looks alive (reused = true), else a new one from dial(), which
  // returns std::expected<std::unique_ptr<Conn>, E>. `closed` is returned once Close() ran.
  template <class Dial, class E>
  auto Take(Dial&& dial, bool& reused, const E& closed) -> decltype(dial()) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return std::unexpected(closed);
      while (!idle_.empty()) {
        auto conn = std::move(idle_.back().conn);
        const Clock::time_point since = idle_.back().since;
        idle_.pop_back();
        // The check is made outside the lock, which every request takes.
        lk.unlock();
        if (Clock::now() - since < kCheckAfter || conn->looksAlive()) {
          reused = true;
          return conn;
        }
        conn.reset();  // dropped by the server meanwhile
        lk.lock();
        --open_;
        freed_.notify_one();
        if (closed_) return std::unexpected(closed);
      }
      if (maxOpen_ == 0 || open_ < maxOpen_) break;
      freed_.wait(lk);
    }
    ++open_;
    lk.unlock();
    reused = false;
    auto conn = dial();
    if (!conn) release();
    return conn;
  }

  // Back into the pool, or closed when broken, closed or beyond the idle limit.
  void Give(std::unique_ptr<Conn> conn) {
    std::unique_lock lk(mu_);
    if (conn->broken || closed_ || idle_.size() >= maxIdle_) {
      --open_;
      lk.unlock();
      conn.reset();
      freed_.notify_one();
      return;
    }
    idle_.push_back(Idle{std::move(conn), Clock::now()});
    lk.unlock();
    freed_.notify_one();
  }

  // Closes the idle handles; later takes fail and busy handles close when given back.
  void Close() {
    std::vector<Idle> closing;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      closing.swap(idle_);
      open_ -= closing.size();
    }
    freed_.notify_all();
  }

  // Closes the idle handles that have waited longest, all but the `keep` newest.
  void DropIdle(std::size_t keep) {
    std::vector<Idle> closing;
    {
      std::lock_guard lk(mu_);
      if (idle_.size() <= keep) return;
      const auto oldest = idle_.begin();
      const auto kept = idle_.end() - static_cast<std::ptrdiff_t>(keep);
      closing.assign(std::make_move_iterator(oldest), std::make_move_iterator(kept));
      idle_.erase(oldest, kept);
      open_ -= closing.size();
    }
    freed_.notify_all();
  }

  std::pair<std::size_t, std::size_t> Counts() const {  // open, idle
    std::lock_guard lk(mu_);
    return {open_, idle_.size()};
  }

 private:
  void release() {
    {
      std::lock_guard lk(mu_);
      --open_;
    }
    freed_.notify_one();
  }

  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;  // when it was given back
  };

  const std::size_t maxOpen_, maxIdle_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace platform
