// The shared MySQL pool: opened on the configured data source and waited for at start-up,
// ending the process when the server stays unreachable.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/mysql/pool.h"

namespace orvalis::sqlstore {

inline constexpr int DBPingAttempts = 18;
inline constexpr int DBPingTimeoutSecs = 10;  // one ping's time-out and the pause between pings
inline constexpr int ExitPing = 102;          // exit status when the server stays unreachable
// Exit status when the server refuses what no retry mends (the account, its password, the
// database's name): a service manager should not start the server again until it is fixed.
inline constexpr int ExitRefused = 78;

// How long start-up waits for the server; tests shorten it, the product never does.
struct ConnectRetry {
  int Attempts = DBPingAttempts;
  std::chrono::milliseconds PingTimeout{DBPingTimeoutSecs * 1000};
  std::chrono::milliseconds Pause{DBPingTimeoutSecs * 1000};
  std::chrono::milliseconds ExitDelay{1000};
};

// Opens the pool on `address` and pings until the server answers. With multiStatement the
// option multiStatements=true is added ("?" or "&" as the text needs). A data source that does
// not parse returns the parse error; a server that never answers ends the process with
// ExitPing after logging the data source without its password, and one that refuses the account
// or the database ends it at once with ExitRefused. Each failure's cause is logged.
std::expected<platform::mysql::PoolPtr, std::string> SetupConnection(
    std::string_view address, bool multiStatement, const ConnectRetry& retry = {});

}  // namespace orvalis::sqlstore
