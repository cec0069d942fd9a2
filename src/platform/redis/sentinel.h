// The Redis primary that a set of Sentinels names, as every client of the process finds it: one
// finder thread asks the Sentinels (SENTINEL get-master-addr-by-name) and checks with ROLE that
// the address they give is a primary; a client whose connection failed, or that met a replica,
// says so and the finder asks again, pausing between rounds with a pause that doubles up to a
// bound. A subscription to each Sentinel's "+switch-master" moves every client at once when the
// Sentinels promote a replica.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"

namespace platform::redis {

class Subscriber;

// Where the primary is; `epoch` grows each time it moves, so a connection made to an earlier
// one is known to be stale.
struct PrimaryAddress {
  std::string host;
  int port = 0;
  std::uint64_t epoch = 0;
};

class Primary {
  struct Key {};

 public:
  // The one locator of the process for these Sentinels and this name (shared by every client
  // made with them); null without Sentinels. The error: a Sentinel address that cannot be used
  // or no MasterName.
  static std::expected<std::shared_ptr<Primary>, std::string> For(const Options& options);

  Primary(Key, Options options, std::vector<std::pair<std::string, int>> sentinels);
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;
  ~Primary();

  // The primary as last found, without waiting; none while it is being looked for (the finder
  // is then at work).
  std::optional<PrimaryAddress> Known();
  // Waits until a primary is known, at most until `until`.
  std::optional<PrimaryAddress> Find(std::chrono::steady_clock::time_point until);
  // A connection to the primary of `epoch` failed, or found a replica there: look again. A
  // failure of a connection to an earlier primary changes nothing.
  void Lost(std::uint64_t epoch);
  // The epoch of the primary as last found.
  std::uint64_t Epoch();

 private:
  void run();
  // One round over the Sentinels: the first primary that one names and that says so itself.
  std::optional<std::pair<std::string, int>> ask(std::string& why);
  void moved(const std::string& host, int port, const std::string& how);
  void onSwitch(std::string_view payload);
  void tell(const std::string& text);

  const Options options_;
  const std::vector<std::pair<std::string, int>> sentinels_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool wanted_ = true;  // the finder has a round to make
  bool known_ = false;
  PrimaryAddress at_;

  std::thread finder_;
  // Last: their handlers call in while they run, and they stop first.
  std::vector<std::unique_ptr<Subscriber>> notices_;
};

}  // namespace platform::redis
