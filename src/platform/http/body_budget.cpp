/*
 * Keeps the counts behind request bodies: BodyBudget guards a total and per-address counts with
 * one mutex, and each BodyMemory holds one body's share, grows it through Cover and gives it all
 * back in Release.
 */
#include "platform/http/detail/body_budget.h"

#include <algorithm>

namespace platform::http::detail {

bool BodyBudget::Take(const std::string& address, std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  // The total is checked before any map entry exists, so refusing here changes nothing.
  if (total_ != 0 && held_ + bytes > total_) {
    return false;
  }
  auto [it, added] = byAddress_.try_emplace(address, 0);
  if (perAddress_ != 0 && it->second + bytes > perAddress_) {
    // An entry made only for this refusal is removed, so the map holds only addresses with bytes.
    if (added) {
      byAddress_.erase(it);
    }
    return false;
  }
  it->second += bytes;
  held_ += bytes;
  return true;
}

void BodyBudget::Give(const std::string& address, std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  // Clamped so that giving back more than is held cannot wrap the unsigned counts.
  held_ -= std::min(held_, bytes);
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) {
    return;
  }
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) {
    byAddress_.erase(it);
  }
}

BodyMemory BodyMemory::Take(BodyBudget& budget, const std::string& address, std::uint64_t most,
                            std::uint64_t first) {
  BodyMemory room;
  room.budget_ = &budget;
  room.address_ = address;
  room.most_ = most;
  if (!room.Cover(first)) {
    room.budget_ = nullptr;
  }
  return room;
}

bool BodyMemory::Cover(std::uint64_t bytes) {
  // Only the difference is taken: with most 1000 and 300 held, Cover(500) takes 200, Cover(200)
  // takes nothing and Cover(2000) takes 700.
  const std::uint64_t wanted = std::min(bytes, most_);
  if (budget_ == nullptr || wanted <= held_) {
    return budget_ != nullptr;
  }
  if (!budget_->Take(address_, wanted - held_)) {
    return false;
  }
  held_ = wanted;
  return true;
}

void BodyMemory::Release() {
  if (budget_ != nullptr) {
    if (held_ != 0) {
      budget_->Give(address_, held_);
    }
    budget_ = nullptr;
    held_ = 0;
  }
}

}  // namespace platform::http::detail
