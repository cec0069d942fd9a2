#include "app/project_relay.h"

#include <cstdio>
#include <vector>

#include "platform/json/field_reader.h"
#include "platform/json/json_writer.h"

namespace orvalis {
namespace projects {
namespace {

// Every end of a reader is reported on standard output, a page closing normally included.
void reportReadEnd(const platform::http::WebSocketEnd& end) {
  const std::string text =
      end.peerClosed ? "websocket: close " + std::to_string(end.code) : end.error;
  std::printf("error reading JSON: %s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

std::expected<std::string, std::string> RelayedText(std::string_view message) {
  auto v = platform::json::ParseFirst(message);
  if (!v) {
    return std::unexpected(v.error());
  }
  std::string properties;
  if (v->is_null()) {
    return properties;
  }
  if (!v->is_object()) {
    return std::unexpected("json: cannot read " + std::string(platform::json::KindName(*v)) +
                           " into a message");
  }
  platform::json::FieldReader fields(v->get_object());
  fields.Text("properties", properties);
  if (!fields.Ok()) {
    return std::unexpected(fields.Error());
  }
  return properties;
}

void Client::readMessage() {
  std::weak_ptr<Client> weak = weak_from_this();
  conn.StartReader(
      [weak](std::string message) -> std::optional<std::string> {
        auto text = RelayedText(message);
        if (!text) {
          return std::move(text.error());
        }
        auto self = weak.lock();
        if (!self) {
          return std::nullopt;
        }
        if (auto h = self->hub.lock()) {
          h->Broadcast(self->projectID, std::move(*text));
        }
        return std::nullopt;
      },
      [weak](const platform::http::WebSocketEnd& end) {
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

void Client::writeMessage() { conn.StartWriter(); }

Hub::Hub() = default;

Hub::~Hub() = default;

void Hub::Register(ClientPtr client) {
  put(Event{Event::Kind::Register, std::move(client), {}, {}});
}

void Hub::Unregister(ClientPtr client) {
  put(Event{Event::Kind::Unregister, std::move(client), {}, {}});
}

void Hub::Broadcast(std::string projectID, std::string data) {
  put(Event{Event::Kind::Broadcast, nullptr, std::move(projectID), std::move(data)});
}

void Hub::put(Event event) { loop_.Put(std::move(event)); }

void Hub::serve(Event& e) {
  switch (e.kind) {
    case Event::Kind::Register:
      add(e.client);
      break;
    case Event::Kind::Unregister:
      remove(e.client);
      break;
    case Event::Kind::Broadcast:
      deliver(e);
      break;
  }
}

void Hub::add(const ClientPtr& client) {
  if (clients_[client->projectID].emplace(client.get(), client).second) {
    ++registered_;
    count();
  }
}

// Closes the client's queue once: a client that is no longer in its room was closed already.
void Hub::remove(const ClientPtr& client) {
  auto room = clients_.find(client->projectID);
  if (room == clients_.end() || room->second.erase(client.get()) == 0) {
    return;
  }
  --registered_;
  client->conn.CloseSend();
  if (room->second.empty()) {
    clients_.erase(room);
  }
  count();
}

void Hub::deliver(Event& event) {
  auto room = clients_.find(event.projectID);
  if (room == clients_.end()) {
    return;
  }
  // One shared copy of the bytes for the whole room, and its writers woken together.
  platform::http::WebSocketBatch batch(std::move(event.data));
  std::vector<ClientPtr> dropped;
  for (const auto& [key, client] : room->second) {
    const platform::http::SendResult sent = batch.Offer(client->conn);
    if (sent != platform::http::SendResult::Queued) {
      // A page that cannot keep up loses its connection rather than slowing its room.
      dropped.push_back(client);
    }
  }
  batch.Flush();
  for (const ClientPtr& client : dropped) {
    remove(client);
  }
}

void Hub::count() {
  clientCount_.store(registered_, std::memory_order_release);
  roomCount_.store(clients_.size(), std::memory_order_release);
}

}  // namespace projects

Projects::Projects(orvalis::Store s)
    : store(std::move(s)), hub_(std::make_shared<projects::Hub>()) {}

projects::ClientPtr Projects::NewClient(platform::http::WebSocket conn, std::string userID,
                                        std::string projectID) {
  return std::make_shared<projects::Client>(hub_, std::move(conn), std::move(userID),
                                            std::move(projectID));
}

void Projects::RegisterClient(const projects::ClientPtr& client) {
  hub_->Register(client);
  client->writeMessage();
  client->readMessage();
}

std::shared_ptr<Projects> NewProjects(const Store& store) {
  return std::make_shared<Projects>(store);
}

platform::http::WebSocketOptions RelayOptions() {
  platform::http::WebSocketOptions options;
  options.readLimit = 1024;
  options.bufferSize = 1024;
  options.queueCapacity = 256;
  options.writeWait = std::chrono::seconds(10);
  options.pongWait = std::chrono::seconds(60);
  options.pingPeriod = std::chrono::seconds(54);
  return options;
}

}  // namespace orvalis
