// The project relay: the open pages of one project talk to each other through a room of their
// websockets, and each text a page sends goes to every connection of its room, the sender's own
// included. The rooms are a fan-out keyed by project, the same mechanism as the notification hub.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/fanout.h"
#include "platform/http/websocket.h"
#include "store/store.h"

namespace orvalis {

class Peers;

namespace projects {

class Hub;

// One open project page; its user is the sender named in each message it relays.
class Client : public SocketMember<Hub>, public std::enable_shared_from_this<Client> {
 public:
  Client(std::weak_ptr<Hub> owner, platform::http::WebSocket connection, std::string userID,
         std::string project, std::string sessionKey = {})
      : SocketMember(std::move(owner), std::move(connection), std::move(userID),
                     std::move(sessionKey)),
        projectID(std::move(project)) {}

  std::string projectID;  // the room it belongs to
  // A viewer's page hears the room but sends nothing to it: its messages are read and dropped.
  bool maySend = true;

  // Starts the reader: the "properties" text of each message goes to the room, stamped with
  // the sender; a message that is no such JSON object, or any read failure, ends the
  // connection and unregisters it.
  void readMessage();
};

using ClientPtr = std::shared_ptr<Client>;

// Neither copied nor moved: its fan-out's loop runs until it is destroyed.
class Hub {
 public:
  // Each waits only while the event queue is full, which the loop empties without waiting.
  // A room is made by the first client that joins it and removed with its last.
  void Register(ClientPtr client);
  void Unregister(ClientPtr client);
  // The bytes go to every connection of the project's room; none when there is no room.
  void Broadcast(std::string projectID, std::string data);
  // The same, and to the room's connections on the other server processes.
  void Relay(std::string projectID, std::string data);
  // Where Relay publishes; set once at start, before any connection.
  void SetPeers(std::weak_ptr<Peers> peers) { peers_ = std::move(peers); }
  // Each closes and drops the matching connections at once: a page must stop hearing its room
  // when its session, the user's membership or the project ends.
  void CloseSession(std::string sessionKey);
  void CloseMember(std::string projectID, std::string userID);
  void CloseRoom(std::string projectID);
  // Closes every connection with 1001 "going away": the server is stopping.
  void CloseAllGoingAway() { fanout_.CloseAll(1001, "going away"); }

  // Registered connections and rooms as the loop last counted them (tests, benchmarks).
  std::size_t ClientCount() const { return fanout_.Count(); }
  std::size_t RoomCount() const { return fanout_.KeyCount(); }

 private:
  std::weak_ptr<Peers> peers_;
  Fanout<Client> fanout_;  // connections filed under their project's ID: one key, one room
};

// The text a client's message asks to relay: the "properties" text of one JSON object (key
// matched without case; absent or null: the empty text). What follows the first JSON value is
// not read. Anything else is refused with the decoder's error text.
std::expected<std::string, std::string> RelayedText(std::string_view message);

// What the room hears of one relayed text: {"sender":"<account ID>","properties":"<text>"}.
// The sender is the account the server signed in, never one the page names; the text stays a
// string, JSON or not, so every page reads the same shape.
std::string StampedMessage(std::string_view sender, std::string_view properties);

}  // namespace projects

// The relay of the process, built once at start.
class Projects {
 public:
  Projects();

  // A new client of the hub for an upgraded connection of `userID` on `projectID`.
  projects::ClientPtr NewClient(platform::http::WebSocket conn, std::string userID,
                                std::string projectID, std::string sessionKey = {});
  // Puts the client in its room (returns once the hub has queued it), then starts its writer
  // and its reader.
  void RegisterClient(const projects::ClientPtr& client);

  projects::Hub& Hub() { return *hub_; }

 private:
  std::shared_ptr<projects::Hub> hub_;
};

// The relay with its loop running. It is built on the site's stores as the other services are,
// but reads none of them.
std::shared_ptr<Projects> NewProjects(const Store& store);

// How a relay connection is served: messages of at most 1024 bytes, buffers of 1024 bytes,
// 256 queued texts, writes given 10 s, a ping every 54 s and 60 s for each pong.
platform::http::WebSocketOptions RelayOptions();

}  // namespace orvalis
