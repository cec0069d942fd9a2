// A subscription to a few Redis publish/subscribe channels, on a connection and a thread of
// its own: each message is handed to the handler on that thread. A lost connection is dialled
// again after a pause that doubles up to a cap, and the channels subscribed again (with
// Sentinels, on the primary they name then); messages published meanwhile are lost, as
// publish/subscribe loses them for every subscriber.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/redis/client.h"

struct redisContext;

namespace platform::redis {

// The pauses between tries to subscribe again: the first, doubled after each failure up to the
// most.
struct Backoff {
  std::chrono::milliseconds first{100};
  std::chrono::milliseconds most{5000};
};

class Primary;

class Subscriber {
  struct Key {};

 public:
  // Called on the subscriber's thread, one message at a time.
  using Handler = std::function<void(std::string_view channel, std::string_view payload)>;
  // Told when the subscription is lost (with the error and the pause before the next try) and
  // when it is back; on the subscriber's thread.
  using Notice = std::function<void(const std::string& text)>;

  // Checks the address and starts the thread, which dials and subscribes; returns at once.
  // Options::DB is not used: channels are the same in every database.
  static std::expected<std::unique_ptr<Subscriber>, std::string> Start(
      Options options, std::vector<std::string> channels, Handler onMessage, Notice onNotice,
      Backoff backoff = {});

  Subscriber(Key, Options options, std::string host, int port, std::vector<std::string> channels,
             Handler onMessage, Notice onNotice, Backoff backoff);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  // Ends the subscription and joins the thread.
  ~Subscriber();

  // Waits until every channel is subscribed (again); false when `limit` passed first.
  bool WaitSubscribed(std::chrono::milliseconds limit);

 private:
  void run();
  bool stopped();
  // One connection's life: dial, subscribe, read until it fails; the failure's text. `served`
  // says whether the channels were subscribed before it failed.
  std::string serveOnce(bool& served);
  std::expected<void, std::string> subscribe(redisContext* ctx);
  void setSubscribed(bool on);
  // Sleeps `pause` unless stopped first; false once stopped.
  bool pause(std::chrono::milliseconds pause);

  const Options options_;
  const std::string host_;
  const int port_;
  const std::vector<std::string> channels_;
  const Handler onMessage_;
  const Notice onNotice_;
  const Backoff backoff_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool subscribed_ = false;
  int fd_ = -1;  // the live connection's socket, shut down to stop a blocked read
  bool recovering_ = false;  // the thread's own: a loss was told and the return is not yet
  const std::shared_ptr<Primary> primary_;  // with Sentinels: where to subscribe

  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace platform::redis
