// The shared counts (CounterStore) in Redis, over the pooled blocking client: each change is
// one Lua script, so that processes changing one key at once never interleave inside it.
#pragma once

#include <memory>
#include <string>

#include "platform/redis/client.h"
#include "store/counter_store.h"

namespace orvalis::redisstore {

// The prefix of the shared counts of the processes that serve one installation.
inline constexpr std::string_view kCountersPrefix = "orvalis:";

class redisCounters final : public CounterStore {
 public:
  // Every key starts with `prefix`: processes with the same prefix count together.
  redisCounters(platform::redis::ClientPtr client, std::string prefix)
      : client_(std::move(client)), prefix_(std::move(prefix)) {}

  std::expected<bool, StoreError> BeginAttempt(std::string_view key, std::string_view attempt,
                                               const ThrottleLimits& limits, std::int64_t now,
                                               bool paced) override;
  std::expected<void, StoreError> EndAttempt(std::string_view key, std::string_view attempt,
                                             AttemptOutcome outcome, const ThrottleLimits& limits,
                                             std::int64_t now) override;
  std::expected<int, StoreError> Failures(std::string_view key, const ThrottleLimits& limits,
                                          std::int64_t now) override;

  std::expected<bool, StoreError> TakePlace(std::string_view kind, std::string_view user,
                                            std::string_view place, std::size_t cap,
                                            std::chrono::milliseconds hold) override;
  std::expected<void, StoreError> KeepPlaces(std::string_view kind,
                                             const std::vector<HeldPlace>& places,
                                             std::chrono::milliseconds hold) override;
  std::expected<void, StoreError> GivePlace(std::string_view kind, std::string_view user,
                                            std::string_view place) override;
  std::expected<std::size_t, StoreError> GivePlacesNamed(std::string_view kind,
                                                         std::string_view namePrefix) override;

 private:
  std::expected<std::int64_t, StoreError> throttle(std::string_view op, std::string_view key,
                                                   std::string_view attempt,
                                                   std::string_view argument,
                                                   const ThrottleLimits& limits,
                                                   std::int64_t now);
  std::string placesKey(std::string_view kind, std::string_view user) const;

  platform::redis::ClientPtr client_;
  const std::string prefix_;
};

}  // namespace orvalis::redisstore
