// Redis without blocking, for the HTTP server's I/O threads: each loop keeps one connection of
// its own (made at its first command, see platform/loop), on which commands are pipelined and
// answered in order. A connection that fails, or answers nothing for the read time-out, fails
// every command waiting on it and is made again by the next one.
#pragma once

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/redis/client.h"
#include "platform/store_error.h"

namespace platform::redis {

class AsyncClient {
  struct Key {};

 public:
  // Checks the address; connects nothing. Options as for Client; MaxOpen and MaxIdle do not
  // apply (one connection per loop).
  static std::expected<std::shared_ptr<AsyncClient>, std::string> New(Options options);

  AsyncClient(Key, Options options, std::string host, int port);
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  using Done = std::move_only_function<void(std::expected<Reply, orvalis::StoreError>)>;

  // Sends the command on the calling loop's connection. `done` gets the server's reply (an
  // error reply included) or Kind::Unavailable, later and on that loop, never inside this call;
  // it is dropped unrun if the loop ends first. Off a loop thread, `done` runs at once with
  // Kind::Unavailable.
  void Command(std::initializer_list<std::string_view> args, Done done);

  struct Target;  // what every loop's connection needs to reach the server

 private:
  const std::shared_ptr<const Target> target_;
  const std::uint64_t key_;
};

using AsyncClientPtr = std::shared_ptr<AsyncClient>;

}  // namespace platform::redis
