/*
 * Carries websocket pushes, socket closings and account-cache evictions between server processes
 * over Redis publish/subscribe. Publish turns a kind, key and bytes into a channel and payload and
 * queues them; the queue's loop thread sends each through the publisher client in publish. The
 * subscriber's thread calls receive, which splits the payload, drops this process's own
 * publications and matches the channel to a kind through kKinds. deliver then hands it to the hub,
 * the relay or the account cache if each still exists. The free functions at the end act on local
 * sockets first and then publish.
 */
#include "app/peers.h"

#include <array>

#include "app/app.h"
#include "app/hub.h"
#include "app/project_relay.h"
#include "store/account_cache.h"
#include "shared/ovlog/ovlog.h"
#include "store/redisstore/redis_store.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

// kKinds is the only table that channel and receive search, so a Kind without a row here is never
// subscribed to or recognised, and channel gives it the bare prefix.
struct KindName {
  Peers::Kind kind;
  std::string_view name;
};
constexpr std::array<KindName, 6> kKinds{{
    {Peers::Kind::Notify, "notify"},
    {Peers::Kind::Relay, "relay"},
    {Peers::Kind::SessionEnded, "session-ended"},
    {Peers::Kind::MemberRemoved, "member-removed"},
    {Peers::Kind::ProjectDeleted, "project-deleted"},
    {Peers::Kind::AccountChanged, "account-changed"},
}};

// A payload is "<origin>\n<key>\n<bytes>": neither an origin nor a key (IDs, session keys)
// holds a line feed, the bytes may.
std::string payloadOf(std::string_view origin, std::string_view key, std::string_view bytes) {
  // Example: origin "o1", key "u7", bytes "a\nb" give "o1\nu7\na\nb"; receive splits only at the
  // first two line feeds, so the feed inside the bytes survives.
  std::string out;
  out.reserve(origin.size() + key.size() + bytes.size() + 2);
  out.append(origin).append(1, '\n').append(key).append(1, '\n').append(bytes);
  return out;
}

}  // namespace

std::expected<std::shared_ptr<Peers>, std::string> Peers::Start(
    const platform::redis::Options& redis, std::string prefix, std::weak_ptr<Hub> hub,
    std::weak_ptr<Projects> relay, std::weak_ptr<AccountCache> accounts) {
  // The publisher is made first, so a Redis that cannot be reached fails Start before any Peers
  // exists.
  auto publisher = platform::redis::Client::New(redis);
  if (!publisher) return std::unexpected(publisher.error());
  auto peers = std::make_shared<Peers>(std::move(prefix), std::move(*publisher), std::move(hub),
                                       std::move(relay), accounts);
  std::vector<std::string> channels;
  for (const KindName& k : kKinds) channels.push_back(peers->channel(k.kind));
  // The subscriber holds no reference: the peers outlive it, since they own it.
  Peers* self = peers.get();
  auto subscriber = platform::redis::Subscriber::Start(
      redis, std::move(channels),
      [self](std::string_view channel, std::string_view payload) {
        self->receive(channel, payload);
      },
      [accounts](const std::string& text) {
        ovlog::Warn("%s", text);
        if (auto kept = accounts.lock()) kept->ForgetAll();
      });
  // On failure the new Peers is released here together with its publisher.
  if (!subscriber) return std::unexpected(subscriber.error());
  peers->subscriber_ = std::move(*subscriber);
  return peers;
}

Peers::Peers(std::string prefix, platform::redis::ClientPtr publisher, std::weak_ptr<Hub> hub,
             std::weak_ptr<Projects> relay, std::weak_ptr<AccountCache> accounts)
    : prefix_(std::move(prefix)),
      origin_(utils::NewID()),
      publisher_(std::move(publisher)),
      hub_(std::move(hub)),
      relay_(std::move(relay)),
      accounts_(std::move(accounts)) {}

Peers::~Peers() = default;

// Example: prefix "orvalis:" and Kind::Notify give "orvalis:notify".
std::string Peers::channel(Kind kind) const {
  for (const KindName& k : kKinds) {
    if (k.kind == kind) return prefix_ + std::string(k.name);
  }
  return prefix_;
}

void Peers::Publish(Kind kind, std::string key, std::string bytes) {
  // The channel and payload are built on the caller's thread; publish runs later on the queue's
  // own thread.
  publishing_.Put(Outgoing{channel(kind), payloadOf(origin_, key, bytes)});
}

bool Peers::WaitSubscribed(std::chrono::milliseconds limit) {
  return subscriber_ && subscriber_->WaitSubscribed(limit);
}

// A failed publication is only logged and is then dropped, with no retry. A transport failure and
// an error reply from Redis are told apart.
void Peers::publish(Outgoing& out) {
  auto reply = publisher_->Command({"PUBLISH", out.channel, out.payload});
  if (!reply) {
    ovlog::Error("peers: publish on %s: %s", out.channel, reply.error().detail);
  } else if (reply->IsError()) {
    ovlog::Error("peers: publish on %s: %s", out.channel, reply->text);
  }
}

void Peers::receive(std::string_view channel, std::string_view payload) {
  const std::size_t first = payload.find('\n');
  // A payload without two line feeds is ignored.
  if (first == std::string_view::npos) return;
  const std::size_t second = payload.find('\n', first + 1);
  if (second == std::string_view::npos) return;
  if (payload.substr(0, first) == origin_) return;  // delivered here when it was published
  const std::string_view key = payload.substr(first + 1, second - first - 1);
  const std::string_view bytes = payload.substr(second + 1);
  for (const KindName& k : kKinds) {
    // The size check together with the prefix and suffix comparisons means the channel must equal
    // the prefix plus the name exactly. Any other channel is ignored.
    if (channel.size() == prefix_.size() + k.name.size() && channel.starts_with(prefix_) &&
        channel.substr(prefix_.size()) == k.name) {
      deliver(k.kind, key, bytes);
      return;
    }
  }
}

void Peers::deliver(Kind kind, std::string_view key, std::string_view bytes) {
  // Each pointer is locked once per delivery; a hub or relay that is already gone makes its case
  // do nothing.
  auto hub = hub_.lock();
  auto relay = relay_.lock();
  switch (kind) {
    case Kind::Notify:
      // The hub takes the bytes first and the user ID second, the same order PushToUser uses.
      if (hub) hub->Broadcast(std::string(bytes), std::string(key));
      break;
    case Kind::Relay:
      if (relay) relay->Hub().Broadcast(std::string(key), std::string(bytes));
      break;
    case Kind::SessionEnded:
      if (hub) hub->CloseSession(std::string(key));
      if (relay) relay->Hub().CloseSession(std::string(key));
      break;
    case Kind::MemberRemoved:
      if (relay) relay->Hub().CloseMember(std::string(key), std::string(bytes));
      break;
    case Kind::ProjectDeleted:
      if (relay) relay->Hub().CloseRoom(std::string(key));
      break;
    case Kind::AccountChanged:
      if (auto accounts = accounts_.lock()) accounts->Forget(key);
      break;
  }
}

std::optional<std::string> StartPeers(App& app, std::string prefix) {
  // The Redis settings come from the stored configuration. If start fails, the error is returned
  // and app.Peers is left as it was.
  const platform::redis::Options redis = redisstore::ClientOptions(
      redisstore::RedisOptionsFrom(app.ConfigStore.Config->RedisSettings));
  auto peers = Peers::Start(redis, std::move(prefix), app.Server.NotificationHub, app.Projects,
                            app.Store.Accounts);
  if (!peers) return peers.error();
  app.Peers = std::move(*peers);
  if (app.Store.Accounts) {
    // The weak pointer stops the account cache from keeping the peers alive.
    std::weak_ptr<Peers> told = app.Peers;
    // Account changes made in this process are published, so the other processes forget their
    // cached copy.
    app.Store.Accounts->SetOnChange([told](const std::string& id) {
      if (auto p = told.lock()) p->Publish(Peers::Kind::AccountChanged, id);
    });
  }
  // The hubs receive the peers only once app.Peers is set.
  if (app.Server.NotificationHub) app.Server.NotificationHub->SetPeers(app.Peers);
  if (app.Projects) app.Projects->Hub().SetPeers(app.Peers);
  return std::nullopt;
}

void PushToUser(App& app, const std::string& userID, std::string bytes) {
  // Publish takes its own copy of the bytes before they are moved into the local broadcast.
  if (app.Peers) app.Peers->Publish(Peers::Kind::Notify, userID, bytes);
  if (app.Server.NotificationHub) app.Server.NotificationHub->Broadcast(std::move(bytes), userID);
}

void CloseSessionSockets(App& app, const std::string& sessionKey) {
  if (sessionKey.empty()) return;  // connections opened without a session are in none
  if (app.Server.NotificationHub) app.Server.NotificationHub->CloseSession(sessionKey);
  if (app.Projects) app.Projects->Hub().CloseSession(sessionKey);
  // The local sockets are closed first; the other processes close theirs when the publication
  // arrives.
  if (app.Peers) app.Peers->Publish(Peers::Kind::SessionEnded, sessionKey);
}

void CloseMemberPages(App& app, const std::string& projectID, const std::string& userID) {
  if (app.Projects) app.Projects->Hub().CloseMember(projectID, userID);
  if (app.Peers) app.Peers->Publish(Peers::Kind::MemberRemoved, projectID, userID);
}

void CloseProjectPages(App& app, const std::string& projectID) {
  if (app.Projects) app.Projects->Hub().CloseRoom(projectID);
  if (app.Peers) app.Peers->Publish(Peers::Kind::ProjectDeleted, projectID);
}

}  // namespace orvalis
