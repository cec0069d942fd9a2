// Counted places under a cap per key and, optionally, over all keys: connections per client
// address, websockets or archives per user. A place is a handle that gives itself back when the
// last copy of it goes, so whatever holds the connection or the job holds its place.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace platform::http {

class SlotCounter : public std::enable_shared_from_this<SlotCounter> {
 public:
  // perKey: places per key; total: over every key (0: no cap over all). Made with
  // std::make_shared: the places keep the counter alive.
  SlotCounter(std::size_t perKey, std::size_t total = 0) : perKey_(perKey), total_(total) {}

  // One more place for the key, or nullptr when the key or the total is at its cap; with
  // `pastTotal`, the total is not looked at (a place another gives back soon was made room for).
  std::shared_ptr<void> TryTake(const std::string& key, bool pastTotal = false) {
    {
      const std::lock_guard lock(mutex_);
      if (!pastTotal && total_ != 0 && used_ >= total_) {
        return nullptr;
      }
      auto& n = perKeyUsed_[key];
      if (n >= perKey_) {
        if (n == 0) {
          perKeyUsed_.erase(key);
        }
        return nullptr;
      }
      ++n;
      ++used_;
      usedNow_.store(used_, std::memory_order_relaxed);
    }
    // The pointer is only there to make the handle true; the deleter gives the place back.
    return std::shared_ptr<void>(static_cast<void*>(this),
                                 [self = shared_from_this(), key](void*) { self->give(key); });
  }

  std::size_t Used() const {
    const std::lock_guard lock(mutex_);
    return used_;
  }
  // The places taken, without the lock: for a glance at how near the total is.
  std::size_t UsedNow() const { return usedNow_.load(std::memory_order_relaxed); }
  std::size_t Total() const { return total_; }
  // Whether the key is below its own cap.
  bool KeyHasRoom(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    const auto it = perKeyUsed_.find(key);
    return it == perKeyUsed_.end() || it->second < perKey_;
  }

 private:
  void give(const std::string& key) {
    const std::lock_guard lock(mutex_);
    --used_;
    usedNow_.store(used_, std::memory_order_relaxed);
    auto it = perKeyUsed_.find(key);
    if (it != perKeyUsed_.end() && --it->second == 0) {
      perKeyUsed_.erase(it);
    }
  }

  const std::size_t perKey_;
  const std::size_t total_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::atomic<std::size_t> usedNow_{0};
  std::unordered_map<std::string, std::size_t> perKeyUsed_;
};

}  // namespace platform::http
