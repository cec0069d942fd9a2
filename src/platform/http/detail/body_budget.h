// The memory that request bodies still arriving may hold (ServerOptions::bodyMemory), shared by
// every connection of a server, and each client address's share of it. A body takes its room in
// steps as its bytes arrive, never by the length its client announces, so that connections
// announcing large bodies and trickling them hold no more than they were sent; and no address
// (an IPv6 client: its /64) holds more than its share, so that a few clients never take the
// room of everyone else. Private to the .cpp files of platform/http.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform::http::detail {

class BodyBudget {
 public:
  // total: bytes over every body (0: no cap); perAddress: bytes of one address's bodies (0: no
  // cap of its own).
  BodyBudget(std::uint64_t total, std::uint64_t perAddress)
      : total_(total), perAddress_(perAddress) {}

  // Takes `bytes` more for the address; false, taking nothing, when the total or the address's
  // share has no room for them.
  bool Take(const std::string& address, std::uint64_t bytes);
  void Give(const std::string& address, std::uint64_t bytes);

 private:
  const std::uint64_t total_;
  const std::uint64_t perAddress_;
  std::mutex mutex_;
  std::uint64_t held_ = 0;
  std::unordered_map<std::string, std::uint64_t> byAddress_;
};

// One body's room in a BodyBudget, grown as the body arrives and given back when it goes.
class BodyMemory {
 public:
  BodyMemory() = default;
  // Room for a body that may come to hold `most` bytes, of which `first` are taken now; an
  // empty one (false) when the budget has no room for those.
  static BodyMemory Take(BodyBudget& budget, const std::string& address, std::uint64_t most,
                         std::uint64_t first);
  BodyMemory(BodyMemory&& other) noexcept { *this = std::move(other); }
  BodyMemory& operator=(BodyMemory&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = std::exchange(other.budget_, nullptr);
      address_ = std::move(other.address_);
      held_ = std::exchange(other.held_, 0);
      most_ = std::exchange(other.most_, 0);
    }
    return *this;
  }
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;
  ~BodyMemory() { Release(); }
  explicit operator bool() const { return budget_ != nullptr; }

  // Makes sure `bytes` (at most the body's `most`) are held: no more, so that a body trickled
  // holds only what it was sent; false when the budget has no room for them (what is held
  // stays held). Called before each read of a body, which then takes the budget's lock once
  // for every read that brought bytes.
  bool Cover(std::uint64_t bytes);
  void Release();

 private:
  BodyBudget* budget_ = nullptr;
  std::string address_;
  std::uint64_t held_ = 0;
  std::uint64_t most_ = 0;
};

}  // namespace platform::http::detail
