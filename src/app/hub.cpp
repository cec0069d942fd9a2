/*
 * Runs the server side of the notification websockets: each Client's reader flattens what its tab
 * sends with RewriteClientMessage and hands it to Hub::Echo, which publishes it through Peers and
 * delivers it through the fan-out to every connection of the same user. registerClient puts the
 * client on the hub before starting its writer and reader, and the reader's end callback
 * unregisters it. Clients reach the hub only through a weak reference.
 */
#include "app/hub.h"

#include "app/peers.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis {
namespace {

// Standard websocket close codes: 1001 going away, 1006 abnormal closure.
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
  // Line feeds become spaces before trimming, so "\n hi\nthere\n" becomes "  hi there " and then
  // "hi there".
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
  // The callbacks hold the client weakly, so they do not keep it alive; a message arriving after
  // it is gone is dropped.
  std::weak_ptr<Client> weak = weak_from_this();
  conn.StartReader(
      [weak](std::string message) {
        auto self = weak.lock();
        if (!self) {
          return std::optional<std::string>();
        }
        // What a tab sends goes back to its own user's tabs only, never to other users.
        if (auto h = self->hub.lock()) {
          h->Echo(RewriteClientMessage(message), self->user);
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

void Hub::Register(ClientPtr client) {
  // The user ID is copied first because the argument order of the call is unspecified and `client`
  // is moved in it.
  std::string user = client->user;
  fanout_.Register(std::move(user), std::move(client));
}

void Hub::Unregister(ClientPtr client) { fanout_.Unregister(std::move(client)); }

void Hub::Broadcast(std::string bytes, std::optional<std::string> receiver) {
  fanout_.Deliver(std::move(receiver), std::move(bytes));
}

void Hub::Echo(std::string bytes, const std::string& user) {
  // Published before Broadcast, which takes the bytes by move.
  if (auto peers = peers_.lock()) peers->Publish(Peers::Kind::Notify, user, bytes);
  Broadcast(std::move(bytes), user);
}

void Hub::CloseSession(std::string sessionKey) { fanout_.CloseSession(std::move(sessionKey)); }

HubPtr NewHub() { return std::make_shared<Hub>(); }

void registerClient(const ClientPtr& client) {
  if (auto h = client->hub.lock()) {
    h->Register(client);
  }
  // Registered before the writer and reader start, so the reader's end callback finds the client
  // on the hub.
  client->writeMessage();
  client->readMessage();
}

}  // namespace orvalis
