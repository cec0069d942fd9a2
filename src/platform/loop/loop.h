// The I/O thread's event loop as the store clients see it. The HTTP server marks each of its I/O
// threads with the io_context that thread runs; a client that speaks to a store without blocking
// keeps one connection set per loop (Local), made on the loop's thread at first use and dropped
// on that thread when the loop ends, while its io_context still exists.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform::loop {

// Marks the calling thread as running `ctx` until destroyed; then drops the loop's locals,
// newest first. Made on the thread that runs the context, around its run().
class Scope {
 public:
  explicit Scope(boost::asio::io_context& ctx);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// The io_context of the calling thread's loop; null off a loop thread.
boost::asio::io_context* Current();

// A key for Local no other owner shares: one per client object, never reused.
std::uint64_t NewKey();

// The calling loop's object under `key`, made by `make` on first use; null off a loop thread.
std::shared_ptr<void> LocalAny(std::uint64_t key,
                               const std::function<std::shared_ptr<void>()>& make);

template <class T, class Make>
std::shared_ptr<T> Local(std::uint64_t key, Make&& make) {
  return std::static_pointer_cast<T>(
      LocalAny(key, [&]() -> std::shared_ptr<void> { return make(); }));
}

}  // namespace platform::loop
