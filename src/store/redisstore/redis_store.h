// The Redis store of sessions and link passes (AuthStore), over one pooled Redis client.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "config/config.h"
#include "platform/redis/async_client.h"
#include "platform/redis/client.h"
#include "store/auth_store.h"

namespace orvalis::redisstore {

inline constexpr int DBPingAttempts = 18;
inline constexpr int DBPingTimeoutSecs = 10;  // the pause between pings
inline constexpr int ExitPing = 102;          // exit status when Redis stays unreachable
// Exit status when Redis refuses the password (or wants one that is not set): no retry mends it.
inline constexpr int ExitRefused = 78;

struct RedisClientOptions {
  std::string Addr;
  std::string Password;
  int DB = 0;
  // With Sentinels: the primary they name for MasterName, wherever it moves (Addr unused).
  std::vector<std::string> Sentinels;
  std::string MasterName;
  std::string SentinelPassword;
};

// The client options of the configured Redis (RedisSettings), database 0; the Sentinels' news
// of the primary go to the log.
RedisClientOptions RedisOptionsFrom(const RedisSettings& settings);
platform::redis::Options ClientOptions(const RedisClientOptions& options);

// How long start-up waits for Redis; tests shorten it, the product never does.
struct RedisRetry {
  int Attempts = DBPingAttempts;
  std::chrono::milliseconds Pause{DBPingTimeoutSecs * 1000};
  std::chrono::milliseconds ExitDelay{1000};
};

class redisRepository final : public AuthStore {
 public:
  explicit redisRepository(platform::redis::ClientPtr c,
                           platform::redis::AsyncClientPtr quick = nullptr)
      : client(std::move(c)), async(std::move(quick)) {}

  std::expected<void, StoreError> Delete(std::string_view key) override;
  std::expected<boost::json::value, StoreError> Get(std::string_view key) override;
  std::expected<std::string, StoreError> GetText(std::string_view key) override;
  std::expected<std::vector<SessionDetails>, StoreError> GetMySessions(
      std::string_view userID) override;
  std::expected<std::string, StoreError> GetUser(
      const std::optional<std::string>& authCookie) override;
  std::expected<void, StoreError> Set(std::string_view key, std::int64_t days,
                                      const boost::json::value& record) override;
  std::expected<void, StoreError> UpdateLastActivity(const SessionDetails& session) override;
  std::expected<void, StoreError> UpdateSession(const SessionDetails& session,
                                                std::int64_t days) override;
  void GetSessionWithoutBlocking(std::string_view key, SessionDone done) override;

  platform::redis::ClientPtr client;
  platform::redis::AsyncClientPtr async;  // the I/O threads' reads; none: they read on workers
};

// The reply, or the store error that an error reply stands for (a server that cannot serve
// for now is Unavailable, any other error reply Invalid); error replies never quote the key.
std::expected<platform::redis::Reply, StoreError> CheckedReply(
    std::expected<platform::redis::Reply, StoreError> reply);

// Creates the client and sends PING until Redis answers; after the last failed attempt it logs
// "Failed to reach redis. Exiting" and ends the process with ExitPing. The error is an address
// that cannot be used.
std::expected<std::shared_ptr<redisRepository>, std::string> NewRedisClient(
    const RedisClientOptions& options, const RedisRetry& retry = {});

}  // namespace orvalis::redisstore
