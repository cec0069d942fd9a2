#include "store/sqlstore/connection.h"
#include "store/sqlstore/store_timeouts.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "shared/ovlog/ovlog.h"

namespace orvalis::sqlstore {
namespace {

// The server's answers that a retry cannot change: access denied (1045, 1698 without a
// password, 1044 to the database), an unknown database (1049), a host the server does not let
// in (1130). The platform writes its errors as "mysql CODE: text".
bool refusedForGood(std::string_view detail) {
  constexpr std::string_view kPrefix = "mysql ";
  if (!detail.starts_with(kPrefix)) return false;
  detail.remove_prefix(kPrefix.size());
  unsigned code = 0;
  const auto [end, ec] = std::from_chars(detail.data(), detail.data() + detail.size(), code);
  if (ec != std::errc{} || end == detail.data() + detail.size() || *end != ':') return false;
  for (const unsigned refused : {1044u, 1045u, 1049u, 1130u, 1698u}) {
    if (code == refused) return true;
  }
  return false;
}

}  // namespace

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
    auto pinged = (*pool)->Ping(retry.PingTimeout);
    if (pinged) {
      return pool;
    }
    // The server's code and text ("mysql 1045: Access denied for user ..."): they name the
    // account and the host, never the password, which the data source shown here lacks too.
    const std::string& cause = pinged.error().detail;
    if (refusedForGood(cause)) {
      ovlog::Error("Database refused the connection: %s (data source %s). Not retrying", cause,
                   platform::mysql::RedactDataSource(source));
      std::this_thread::sleep_for(retry.ExitDelay);
      std::exit(ExitRefused);
    }
    if (attempt < retry.Attempts) {
      ovlog::Warn("Failed to reach database: %s", cause);
      ovlog::Warn("Failed to reach database. Retrying in %d seconds", pauseSeconds);
      std::this_thread::sleep_for(retry.Pause);
    } else {
      ovlog::Error("Failed to reach database: %s", cause);
    }
  }
  ovlog::Error("Failed to reach database: %s", platform::mysql::RedactDataSource(source));
  std::this_thread::sleep_for(retry.ExitDelay);
  std::exit(ExitPing);
}

}  // namespace orvalis::sqlstore
