// The server processes that run on one database and one Redis behind a balancer act as one
// server for pushes: what one process sends to websockets (a notification for a user, a relay
// text for a project room) and every end of sockets (a session ended, a member removed, a
// project deleted) is delivered to its own sockets at once and published on a Redis channel;
// each process hands what the others publish to its own sockets. A process skips what it
// published itself, so nothing is delivered twice. One process alone takes the same path.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/redis/client.h"
#include "platform/redis/subscriber.h"
#include "utils/event_queue.h"

namespace orvalis {

class AccountCache;
class App;
class Hub;
class Projects;

class Peers {
 public:
  enum class Kind { Notify, Relay, SessionEnded, MemberRemoved, ProjectDeleted, AccountChanged };

  // Subscribes to the channels named by `prefix` (the processes that act as one server share
  // it) and publishes on them through a client of its own, on threads of its own. Deliveries
  // go to the hub, the relay and the kept accounts while they exist; a subscription lost or
  // back drops every kept account, since notices of changes may have been lost meanwhile.
  static std::expected<std::shared_ptr<Peers>, std::string> Start(
      const platform::redis::Options& redis, std::string prefix, std::weak_ptr<Hub> hub,
      std::weak_ptr<Projects> relay, std::weak_ptr<AccountCache> accounts = {});

  Peers(std::string prefix, platform::redis::ClientPtr publisher, std::weak_ptr<Hub> hub,
        std::weak_ptr<Projects> relay, std::weak_ptr<AccountCache> accounts = {});
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;
  ~Peers();

  // Queues the publication for the other processes; waits only while the queue is full. For
  // MemberRemoved the key is the project and `bytes` the member's ID.
  void Publish(Kind kind, std::string key, std::string bytes = {});

  // True once the subscription is made (tests and start-up wait for it).
  bool WaitSubscribed(std::chrono::milliseconds limit);

 private:
  struct Outgoing {
    std::string channel, payload;
  };
  // A publication of another process, handed to this one's sockets; our own are skipped.
  void receive(std::string_view channel, std::string_view payload);
  void deliver(Kind kind, std::string_view key, std::string_view bytes);
  void publish(Outgoing& out);
  std::string channel(Kind kind) const;

  const std::string prefix_;
  const std::string origin_;  // this process's mark on what it publishes
  platform::redis::ClientPtr publisher_;
  std::weak_ptr<Hub> hub_;
  std::weak_ptr<Projects> relay_;
  std::weak_ptr<AccountCache> accounts_;
  std::unique_ptr<platform::redis::Subscriber> subscriber_;
  utils::EventLoop<Outgoing> publishing_{kQueueCapacity, [this](Outgoing& o) { publish(o); }};

  static constexpr std::size_t kQueueCapacity = 4096;
};

// The channels' prefix of the processes that serve one installation (one Redis).
inline constexpr std::string_view kPeersPrefix = "orvalis:";

// Starts the process's peers on the configured Redis with channels under `prefix`, and points
// the relay at them; the error text (safe to log) when they cannot be started.
std::optional<std::string> StartPeers(App& app, std::string prefix);

// Each acts on this process's sockets now and on the other processes' through the peers.
void PushToUser(App& app, const std::string& userID, std::string bytes);
void CloseSessionSockets(App& app, const std::string& sessionKey);
void CloseMemberPages(App& app, const std::string& projectID, const std::string& userID);
void CloseProjectPages(App& app, const std::string& projectID);

}  // namespace orvalis
