#include "app/hub.h"

#include <vector>

#include "shared/ovlog/ovlog.h"

namespace orvalis {
namespace {

constexpr int kCloseGoingAway = 1001;
constexpr int kCloseAbnormal = 1006;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Going away and abnormal closure are how tabs normally end; any other close code is news.
void logUnexpectedClose(const platform::http::WebSocketEnd& end) {
  if (!end.peerClosed || end.code == kCloseGoingAway || end.code == kCloseAbnormal) {
    return;
  }
  if (end.reason.empty()) {
    ovlog::Error("websocket: close %d", end.code);
  } else {
    ovlog::Error("websocket: close %d %s", end.code, end.reason);
  }
}

}  // namespace

std::string RewriteClientMessage(std::string_view message) {
  std::string out(message);
  for (char& c : out) {
    if (c == '\n') {
      c = ' ';
    }
  }
  std::size_t begin = 0;
  while (begin < out.size() && isSpace(out[begin])) {
    ++begin;
  }
  std::size_t end = out.size();
  while (end > begin && isSpace(out[end - 1])) {
    --end;
  }
  return out.substr(begin, end - begin);
}

void Client::readMessage() {
  std::weak_ptr<Client> weak = weak_from_this();
  conn.StartReader(
      [weak](std::string message) {
        auto self = weak.lock();
        if (!self) {
          return std::optional<std::string>();
        }
        // What a tab sends goes back to its own user's tabs only, never to other users.
        if (auto h = self->hub.lock()) {
          h->Broadcast(RewriteClientMessage(message), self->user);
        }
        return std::optional<std::string>();
      },
      [weak](const platform::http::WebSocketEnd& end) {
        logUnexpectedClose(end);
        auto self = weak.lock();
        if (!self) {
          return;  // already dropped by the hub
        }
        if (auto h = self->hub.lock()) {
          h->Unregister(self);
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

void Hub::Broadcast(std::string bytes, std::optional<std::string> receiver) {
  put(Event{Event::Kind::Broadcast, nullptr, std::move(bytes), std::move(receiver)});
}

void Hub::CloseSession(std::string sessionKey) {
  put(Event{Event::Kind::CloseSession, nullptr, {}, std::move(sessionKey)});
}

void Hub::put(Event event) { loop_.Put(std::move(event)); }

void Hub::serve(Event& e) {
  switch (e.kind) {
    case Event::Kind::Register:
      add(e.client);
      break;
    case Event::Kind::Unregister:
      if (clients_.contains(e.client.get())) {
        e.client->conn.CloseSend();
        remove(e.client);
      }
      break;
    case Event::Kind::Broadcast:
      deliver(e);
      break;
    case Event::Kind::CloseSession:
      closeSession(*e.receiver);
      break;
  }
}

void Hub::add(const ClientPtr& client) {
  if (clients_.emplace(client.get(), client).second) {
    byUser_[client->user].insert(client.get());
    count_.store(clients_.size(), std::memory_order_release);
  }
}

void Hub::remove(const ClientPtr& client) {
  auto it = byUser_.find(client->user);
  if (it != byUser_.end()) {
    it->second.erase(client.get());
    if (it->second.empty()) {
      byUser_.erase(it);
    }
  }
  clients_.erase(client.get());
  count_.store(clients_.size(), std::memory_order_release);
}

void Hub::deliver(Event& event) {
  // One shared copy of the bytes for every connection, and the writers woken together.
  platform::http::WebSocketBatch batch(std::move(event.bytes));
  std::vector<ClientPtr> dropped;
  auto offer = [&](const ClientPtr& client) {
    switch (batch.Offer(client->conn)) {
      case platform::http::SendResult::Queued:
        return;
      case platform::http::SendResult::Full:
        // A reader that cannot keep up loses its connection rather than slowing anyone else.
        client->conn.CloseSend();
        break;
      case platform::http::SendResult::Closed:
        break;
    }
    dropped.push_back(client);
  };
  if (event.receiver) {
    if (auto it = byUser_.find(*event.receiver); it != byUser_.end()) {
      for (const Client* c : it->second) {
        offer(clients_.at(c));
      }
    }
  } else {
    for (const auto& [key, client] : clients_) {
      offer(client);
    }
  }
  batch.Flush();
  for (const ClientPtr& client : dropped) {
    remove(client);
  }
}

void Hub::closeSession(const std::string& sessionKey) {
  if (sessionKey.empty()) {
    return;
  }
  // Sign-outs are rare next to pushes: a scan of the registry costs less than another index.
  std::vector<ClientPtr> ended;
  for (const auto& [key, client] : clients_) {
    if (client->session == sessionKey) {
      ended.push_back(client);
    }
  }
  for (const ClientPtr& client : ended) {
    client->conn.CloseSend();
    remove(client);
  }
}

HubPtr newHub() { return std::make_shared<Hub>(); }

void registerClient(const ClientPtr& client) {
  if (auto h = client->hub.lock()) {
    h->Register(client);
  }
  client->writeMessage();
  client->readMessage();
}

}  // namespace orvalis
