/*
 * Reads each page's messages, turns the "properties" text into a stamped message and hands it to
 * the hub, which publishes it to the peer processes and delivers it to the project's room through
 * a fan-out keyed by project ID. The hub's close operations select clients by session, by project
 * and user, or by project. Projects owns the single shared Hub; RegisterClient files a client in
 * its room before starting its writer and reader. Reader callbacks hold the client only weakly, so
 * a connection that has already been dropped is not kept alive by its own reader.
 */
#include "app/project_relay.h"

#include <cstdio>

#include "app/peers.h"
#include "platform/json/field_reader.h"
#include "platform/json/json_writer.h"

namespace orvalis {
namespace projects {
namespace {

// How pages normally end: a close frame with a normal, going-away or no code, or the connection
// closed between frames (a tab killed, a network gone).
bool endedNormally(const platform::http::WebSocketEnd& end) {
  // These are the standard WebSocket close codes: 1000 normal closure, 1001 going away and 1005 no
  // status received; any other code from the peer counts as abnormal.
  if (end.peerClosed) return end.code == 1000 || end.code == 1001 || end.code == 1005;
  // Only this exact error text counts as a connection dropped between frames; any other error text
  // is reported.
  return end.error == "End of file";
}

// An end of a reader other than a page's normal one is reported on standard output.
void reportReadEnd(const platform::http::WebSocketEnd& end) {
  if (endedNormally(end)) return;
  // E.g. a peer that closes with code 1008 prints "error reading JSON: websocket: close 1008".
  const std::string text =
      end.peerClosed ? "websocket: close " + std::to_string(end.code) : end.error;
  std::printf("error reading JSON: %s\n", text.c_str());
  // The flush makes the line appear at once even when standard output is buffered.
  std::fflush(stdout);
}

}  // namespace

std::expected<std::string, std::string> RelayedText(std::string_view message) {
  auto v = platform::json::ParseFirst(message);
  if (!v) {
    return std::unexpected(v.error());
  }
  std::string properties;
  // A bare JSON null is not refused: it relays the empty text.
  if (v->is_null()) {
    return properties;
  }
  // The refusal names the kind of value received, such as an array or a number.
  if (!v->is_object()) {
    return std::unexpected("json: cannot read " + std::string(platform::json::KindName(*v)) +
                           " into a message");
  }
  platform::json::FieldReader fields(v->get_object());
  fields.Text("properties", properties);
  // A field the reader could not take refuses the whole message with the reader's error text.
  if (!fields.Ok()) {
    return std::unexpected(fields.Error());
  }
  return properties;
}

void Client::readMessage() {
  // Captured weakly so that the reader's callbacks do not keep the client alive after the hub has
  // dropped it.
  std::weak_ptr<Client> weak = weak_from_this();
  conn.StartReader(
      [weak](std::string message) -> std::optional<std::string> {
        auto text = RelayedText(message);
        // A returned text is taken as a failure and ends the reading; nullopt keeps reading.
        if (!text) {
          return std::move(text.error());
        }
        auto self = weak.lock();
        // The message is parsed before this test, so a viewer's malformed message still ends its
        // connection, while its well-formed ones are dropped.
        if (!self || !self->maySend) {
          return std::nullopt;
        }
        if (auto h = self->hub.lock()) {
          // The sender is the client's own user ID, never a value taken from the message.
          h->Relay(self->projectID, StampedMessage(self->user, *text));
        }
        return std::nullopt;
      },
      [weak](const platform::http::WebSocketEnd& end) {
        // Reported first, so the line is printed even when the client is already gone.
        reportReadEnd(end);
        auto self = weak.lock();
        if (!self) {
          return;
        }
        if (auto h = self->hub.lock()) {
          h->Unregister(self);  // nothing to do when the hub dropped it already
        }
      });
}

std::string StampedMessage(std::string_view sender, std::string_view properties) {
  // E.g. sender "u1" and properties "hi" give {"sender":"u1","properties":"hi"}.
  std::string out = "{\"sender\":";
  platform::json::AppendQuoted(out, sender);
  out += ",\"properties\":";
  platform::json::AppendQuoted(out, properties);
  out += '}';
  return out;
}

void Hub::Register(ClientPtr client) {
  // The room is copied out first because the next call also moves the client, and argument
  // evaluation order is unspecified.
  std::string room = client->projectID;
  fanout_.Register(std::move(room), std::move(client));
}

void Hub::Unregister(ClientPtr client) { fanout_.Unregister(std::move(client)); }

void Hub::Broadcast(std::string projectID, std::string data) {
  fanout_.Deliver(std::move(projectID), std::move(data));
}

void Hub::Relay(std::string projectID, std::string data) {
  // Peers are published to first, then the local room; with no peers set or left, only the local
  // room hears it.
  if (auto peers = peers_.lock()) {
    peers->Publish(Peers::Kind::Relay, projectID, data);
  }
  Broadcast(std::move(projectID), std::move(data));
}

void Hub::CloseSession(std::string sessionKey) { fanout_.CloseSession(std::move(sessionKey)); }

void Hub::CloseMember(std::string projectID, std::string userID) {
  // The lambda owns moved copies of the strings and does not refer to the caller's arguments.
  fanout_.CloseMatching([project = std::move(projectID), user = std::move(userID)](
                            const Client& client) {
    // Both must match: the same user's pages in other projects and other users' pages in this
    // project stay open.
    return client.projectID == project && client.user == user;
  });
}

void Hub::CloseRoom(std::string projectID) {
  fanout_.CloseMatching([project = std::move(projectID)](const Client& client) {
    return client.projectID == project;
  });
}

}  // namespace projects

// The hub is held in a shared pointer because each client keeps a weak pointer to it.
Projects::Projects() : hub_(std::make_shared<projects::Hub>()) {}

projects::ClientPtr Projects::NewClient(platform::http::WebSocket conn, std::string userID,
                                        std::string projectID, std::string sessionKey) {
  return std::make_shared<projects::Client>(hub_, std::move(conn), std::move(userID),
                                            std::move(projectID), std::move(sessionKey));
}

void Projects::RegisterClient(const projects::ClientPtr& client) {
  // Registering before the reader starts puts the client in its room before its first message can
  // be relayed.
  hub_->Register(client);
  client->writeMessage();
  client->readMessage();
}

// The store is accepted but not read.
std::shared_ptr<Projects> NewProjects(const Store& /*store*/) {
  return std::make_shared<Projects>();
}

platform::http::WebSocketOptions RelayOptions() {
  platform::http::WebSocketOptions options;
  options.readLimit = 1024;
  options.bufferSize = 1024;
  options.queueCapacity = 256;
  options.writeWait = std::chrono::seconds(10);
  options.pongWait = std::chrono::seconds(60);
  // 54 s is nine tenths of the 60 s pong wait, so each ping is sent before the wait for the
  // previous pong runs out.
  options.pingPeriod = std::chrono::seconds(54);
  return options;
}

}  // namespace orvalis
