// The notification hub: the open notification websockets of signed-in users, in a fan-out keyed
// by user, so that a push reaches every tab of its user and an ended session closes its own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/fanout.h"
#include "platform/http/websocket.h"

namespace orvalis {

class Hub;
class Peers;

// One open notification websocket of a signed-in user.
class Client : public SocketMember<Hub>, public std::enable_shared_from_this<Client> {
 public:
  Client(std::weak_ptr<Hub> owner, platform::http::WebSocket connection, std::string userID,
         std::string sessionKey = {})
      : SocketMember(std::move(owner), std::move(connection), std::move(userID),
                     std::move(sessionKey)) {}

  // Starts the reader: every message goes back, rewritten, to this user's own connections;
  // when reading stops the client is unregistered and the socket closed.
  void readMessage();
};

using ClientPtr = std::shared_ptr<Client>;

// Neither copied nor moved: its fan-out's loop runs until it is destroyed.
class Hub {
 public:
  // Each waits only while the event queue is full, which the loop empties without waiting.
  void Register(ClientPtr client);
  void Unregister(ClientPtr client);
  // The bytes go to every connection of `receiver`, or to every connection when it is absent.
  void Broadcast(std::string bytes, std::optional<std::string> receiver = std::nullopt);
  // What a tab sent, to every connection of its user, here and on the other server processes.
  void Echo(std::string bytes, const std::string& user);
  // Where Echo publishes; set once at start, before any connection.
  void SetPeers(std::weak_ptr<Peers> peers) { peers_ = std::move(peers); }
  // Closes and drops every connection opened in the session: an ended session must stop
  // receiving at once, not when the browser next reconnects.
  void CloseSession(std::string sessionKey);
  // Closes every connection with 1001 "going away": the server is stopping.
  void CloseAllGoingAway() { fanout_.CloseAll(1001, "going away"); }

  // Registered connections as the loop last counted them (diagnostics, tests, benchmarks).
  std::size_t ClientCount() const { return fanout_.Count(); }

 private:
  std::weak_ptr<Peers> peers_;
  Fanout<Client> fanout_;  // connections filed under their user's ID
};

using HubPtr = std::shared_ptr<Hub>;

// A new hub with an empty registry, its loop running.
HubPtr NewHub();

// Puts the client on the hub (returns once the hub has queued it), then starts its writer and
// its reader.
void registerClient(const ClientPtr& client);

// A client's text as it is passed on: every line feed becomes a space, then surrounding white
// space is removed.
std::string RewriteClientMessage(std::string_view message);

}  // namespace orvalis
