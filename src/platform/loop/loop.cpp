#include "platform/loop/loop.h"

#include <atomic>
#include <utility>
#include <vector>

namespace platform::loop {
namespace {

struct ThreadLoop {
  boost::asio::io_context* ctx = nullptr;
  // Few owners per loop (a client per store): a short list beats a map.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<void>>> locals;
};

thread_local ThreadLoop current;

}  // namespace

Scope::Scope(boost::asio::io_context& ctx) { current.ctx = &ctx; }

Scope::~Scope() {
  // Newest first, and each one out of the list before it goes: a local's destructor may still
  // ask for the loop.
  while (!current.locals.empty()) {
    auto last = std::move(current.locals.back().second);
    current.locals.pop_back();
    last.reset();
  }
  current.ctx = nullptr;
}

boost::asio::io_context* Current() { return current.ctx; }

std::uint64_t NewKey() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<void> LocalAny(std::uint64_t key,
                               const std::function<std::shared_ptr<void>()>& make) {
  if (current.ctx == nullptr) return nullptr;
  for (const auto& [k, v] : current.locals) {
    if (k == key) return v;
  }
  auto made = make();
  current.locals.emplace_back(key, made);
  return made;
}

}  // namespace platform::loop
