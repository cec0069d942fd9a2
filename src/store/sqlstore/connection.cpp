#include "store/sqlstore/connection.h"
#include "store/sqlstore/store_timeouts.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "shared/ovlog/ovlog.h"

namespace orvalis::sqlstore {

std::string WithStoreTimeouts(std::string_view address) {
  const auto parsed = platform::mysql::ParseDataSource(address);
  if (!parsed) {
    return std::string(address);
  }
  std::string source(address);
  for (const std::string_view key : {"timeout", "readTimeout", "writeTimeout"}) {
    const bool named = std::any_of(parsed->Params.begin(), parsed->Params.end(),
                                   [&](const auto& kv) { return kv.first == key; });
    if (named) {
      continue;
    }
    if (auto with = platform::mysql::AppendOption(source, key, kStoreTimeout)) {
      source = std::move(*with);
    }
  }
  return source;
}

std::expected<platform::mysql::PoolPtr, std::string> SetupConnection(std::string_view address,
                                                                     bool multiStatement,
                                                                     const ConnectRetry& retry) {
  std::string source(address);
  if (multiStatement) {
    auto withOption = platform::mysql::AppendOption(address, "multiStatements", "true");
    if (!withOption) {
      return std::unexpected(withOption.error());
    }
    source = std::move(*withOption);
  }
  // As many idle connections as may be open: request workers (no more than the cap) would
  // otherwise close one only to open another a moment later.
  platform::mysql::PoolOptions options;
  options.maxIdle = options.maxOpen;
  auto pool = platform::mysql::Pool::Open(source, options);
  if (!pool) {
    return std::unexpected(pool.error());
  }
  const auto pauseSeconds = std::chrono::duration_cast<std::chrono::seconds>(retry.Pause).count();
  for (int attempt = 1; attempt <= retry.Attempts; ++attempt) {
    if ((*pool)->Ping(retry.PingTimeout)) {
      return pool;
    }
    // The ping's own error is not logged: it may name the server's view of the credentials.
    if (attempt < retry.Attempts) {
      ovlog::Warn("Failed to reach database. Retrying in %d seconds", pauseSeconds);
      std::this_thread::sleep_for(retry.Pause);
    }
  }
  ovlog::Error("Failed to reach database: %s", platform::mysql::RedactDataSource(source));
  std::this_thread::sleep_for(retry.ExitDelay);
  std::exit(ExitPing);
}

}  // namespace orvalis::sqlstore
