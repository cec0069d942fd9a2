// The notification hub: one loop that owns the registry of open notification websockets and is
// reached only through its queue of register, unregister and broadcast events. The loop never
// waits on a connection: it offers each item to the connection's bounded send queue and drops a
// connection whose queue is full.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/http/websocket.h"
#include "utils/event_queue.h"

namespace orvalis {

class Hub;

// One open notification websocket of a signed-in user.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::weak_ptr<Hub> owner, platform::http::WebSocket connection, std::string userID,
         std::string sessionKey = {})
      : hub(std::move(owner)),
        conn(std::move(connection)),
        user(std::move(userID)),
        session(std::move(sessionKey)) {}

  std::weak_ptr<Hub> hub;
  // The connection; its send queue (256 items) is filled and closed only by the hub loop and
  // drained by the connection's writer.
  platform::http::WebSocket conn;
  std::string user;     // ID of the user who opened it
  std::string session;  // key of the session it was opened in

  // Starts the reader: every message goes back, rewritten, to this user's own connections;
  // when reading stops the client is unregistered and the socket closed.
  void readMessage();
  // Starts the writer: queued items (batched into one frame), pings, the final close frame.
  void writeMessage();
};

using ClientPtr = std::shared_ptr<Client>;

class Hub {
 public:
  // Starts the loop on a thread of its own.
  Hub();
  // Stops the loop; events still queued are dropped.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Each waits only while the event queue is full, which the loop empties without waiting.
  void Register(ClientPtr client);
  void Unregister(ClientPtr client);
  // The bytes go to every connection of `receiver`, or to every connection when it is absent.
  void Broadcast(std::string bytes, std::optional<std::string> receiver = std::nullopt);
  // Closes and drops every connection opened in the session: an ended session must stop
  // receiving at once, not when the browser next reconnects.
  void CloseSession(std::string sessionKey);

  // Registered connections as the loop last counted them (diagnostics, tests, benchmarks).
  std::size_t ClientCount() const { return count_.load(std::memory_order_acquire); }

 private:
  struct Event {
    enum class Kind { Register, Unregister, Broadcast, CloseSession } kind;
    ClientPtr client;
    std::string bytes;
    std::optional<std::string> receiver;  // Broadcast: the user; CloseSession: the session key
  };

  void put(Event event);
  // Serves one event on the loop thread.
  void serve(Event& e);
  void add(const ClientPtr& client);
  void remove(const ClientPtr& client);
  void deliver(Event& event);
  void closeSession(const std::string& sessionKey);

  static constexpr std::size_t kQueueCapacity = 4096;


  // Owned by the loop thread only.
  std::unordered_map<const Client*, ClientPtr> clients_;
  std::unordered_map<std::string, std::unordered_set<const Client*>> byUser_;
  std::atomic<std::size_t> count_{0};

  // Last: its thread starts after everything it uses exists, and stops before it goes.
  utils::EventLoop<Event> loop_{kQueueCapacity, [this](Event& e) { serve(e); }};
};

using HubPtr = std::shared_ptr<Hub>;

// A new hub with an empty registry, its loop running.
HubPtr newHub();

// Puts the client on the hub (returns once the hub has queued it), then starts its writer and
// its reader.
void registerClient(const ClientPtr& client);

// A client's text as it is passed on: every line feed becomes a space, then surrounding white
// space is removed.
std::string RewriteClientMessage(std::string_view message);

}  // namespace orvalis
