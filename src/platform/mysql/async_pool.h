// Prepared statements run from an I/O thread without blocking it. Each event loop keeps its own
// few connections (opened on demand, up to a cap, queries past it waiting in order), so a query
// never leaves the thread that asked for it and its answer comes back on that loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/mysql/dsn.h"
#include "platform/mysql/value.h"
#include "platform/store_error.h"

namespace platform::mysql {

struct AsyncPoolOptions {
  // Connections each loop may open at once (0 for no cap); queries past it wait in order.
  std::size_t perLoop = 8;
};

class AsyncPool {
  struct Key {};

 public:
  // Parses the data source (same text as Pool::Open); connects nothing. The error is the parse
  // error (safe to log).
  static std::expected<std::shared_ptr<AsyncPool>, std::string> Open(
      std::string_view dataSource, AsyncPoolOptions options = {});

  AsyncPool(Key, DataSource source, AsyncPoolOptions options);
  AsyncPool(const AsyncPool&) = delete;
  AsyncPool& operator=(const AsyncPool&) = delete;

  using RowsDone = std::move_only_function<void(std::expected<Rows, orvalis::StoreError>)>;

  // Runs one prepared statement that returns rows, on a connection of the calling thread's
  // loop, without blocking the thread: `done` gets the rows (or the error, with the kinds of
  // Pool::Query: a lost or unreachable server Kind::Unavailable, other statement errors
  // Kind::Invalid) later, on that loop, never inside this call. A loop that ends first drops
  // `done` uncalled. Off a loop thread, `done` is called at once, inside the call, with
  // Kind::Unavailable.
  void Query(std::string sql, Params params, RowsDone done);

 private:
  const std::shared_ptr<const DataSource> source_;
  const AsyncPoolOptions options_;
  const std::uint64_t key_;  // this pool's state in each loop
};

using AsyncPoolPtr = std::shared_ptr<AsyncPool>;

}  // namespace platform::mysql
