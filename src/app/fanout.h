// A keyed fan-out of websocket connections: one loop owns the registry of connections, each filed
// under a key (a user, a project), and is reached only through its queue of register,
// unregister, deliver and close events. The loop never waits on a connection: it offers each
// item to the connection's bounded send queue and drops a connection whose queue is full.
// Delivery takes only a key and bytes, so that bytes arriving from another process (a shared
// publish/subscribe channel) can be handed to `Deliver` the same way as local ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/http/websocket.h"
#include "utils/event_queue.h"

namespace orvalis {

// What every member of a fan-out is: one websocket of a signed-in user, opened in a session,
// that belongs to the hub `Owner` while it is registered.
template <class Owner>
class SocketMember {
 public:
  SocketMember(std::weak_ptr<Owner> owner, platform::http::WebSocket connection,
               std::string userID, std::string sessionKey)
      : hub(std::move(owner)),
        conn(std::move(connection)),
        user(std::move(userID)),
        session(std::move(sessionKey)) {}

  std::weak_ptr<Owner> hub;
  // Its send queue (256 items) is filled and closed only by the fan-out's loop and drained by
  // the connection's writer.
  platform::http::WebSocket conn;
  std::string user;     // ID of the user who opened it
  std::string session;  // key of the session it was opened in

  // Starts the writer: queued items (batched into one frame), pings, the final close frame.
  void writeMessage() { conn.StartWriter(); }
};

// `Member` is a connection's owner with a `platform::http::WebSocket conn`; the fan-out keeps it
// alive while it is registered.
template <class Member>
class Fanout {
 public:
  using MemberPtr = std::shared_ptr<Member>;
  using Match = std::function<bool(const Member&)>;

  // Starts the loop on a thread of its own; the destructor joins it, dropping events still
  // queued.
  Fanout() = default;
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Each waits only while the event queue is full, which the loop empties without waiting.
  // A member registered twice stays registered once, under its first key.
  void Register(std::string key, MemberPtr member) {
    put(Event{Event::Kind::Register, std::move(member), std::move(key), {}, {}});
  }
  // Closes the member's send queue and forgets it; nothing when it was dropped already.
  void Unregister(MemberPtr member) {
    put(Event{Event::Kind::Unregister, std::move(member), {}, {}, {}});
  }
  // The bytes go to every connection under `key`, or to every connection when it is absent;
  // to none when no connection is under the key.
  void Deliver(std::optional<std::string> key, std::string bytes) {
    put(Event{Event::Kind::Deliver, nullptr, std::move(key), std::move(bytes), {}});
  }
  // Closes and drops every connection whose member matches.
  void CloseMatching(Match match) {
    put(Event{Event::Kind::Close, nullptr, {}, {}, std::move(match)});
  }
  // Closes and drops every connection with the close code and reason: 1001 "going away" when
  // the server stops, so that pages know to connect again elsewhere.
  void CloseAll(std::uint16_t code, std::string reason) {
    put(Event{Event::Kind::Close, nullptr, {}, std::move(reason),
              [](const Member&) { return true; }, code});
  }

  // Closes and drops every connection opened in the session: an ended session must stop
  // receiving at once, not when the browser next reconnects.
  void CloseSession(std::string sessionKey) {
    if (sessionKey.empty()) {
      return;  // connections opened without a session are never "in" one
    }
    CloseMatching(
        [key = std::move(sessionKey)](const Member& member) { return member.session == key; });
  }

  // Registered connections and distinct keys as the loop last counted them (diagnostics,
  // tests, benchmarks).
  std::size_t Count() const { return count_.load(std::memory_order_acquire); }
  std::size_t KeyCount() const { return keyCount_.load(std::memory_order_acquire); }

 private:
  struct Event {
    enum class Kind { Register, Unregister, Deliver, Close } kind;
    MemberPtr member;
    std::optional<std::string> key;  // Register: the key to file under; Deliver: the receivers
    std::string bytes;               // Deliver
    Match match;                     // Close
    std::uint16_t code = 0;          // Close: the close frame's code (reason in bytes), 0: none
  };
  struct Entry {
    MemberPtr member;
    std::string key;
  };

  void put(Event event) { loop_.Put(std::move(event)); }

  // Serves one event on the loop thread.
  void serve(Event& e) {
    switch (e.kind) {
      case Event::Kind::Register:
        add(std::move(*e.key), std::move(e.member));
        break;
      case Event::Kind::Unregister:
        drop(e.member.get());
        break;
      case Event::Kind::Deliver:
        deliver(e.key, std::move(e.bytes));
        break;
      case Event::Kind::Close:
        closeMatching(e.match, e.code, e.bytes);
        break;
    }
  }

  void add(std::string key, MemberPtr member) {
    const Member* id = member.get();
    auto [it, added] = members_.try_emplace(id, Entry{std::move(member), std::move(key)});
    if (added) {
      byKey_[it->second.key].insert(id);
      recount();
    }
  }

  // Closes the member's queue once: a member no longer registered was closed already.
  void drop(const Member* id, std::uint16_t code = 0, const std::string& reason = {}) {
    auto it = members_.find(id);
    if (it == members_.end()) {
      return;
    }
    it->second.member->conn.CloseSend(code, reason);
    if (auto group = byKey_.find(it->second.key); group != byKey_.end()) {
      group->second.erase(id);
      if (group->second.empty()) {
        byKey_.erase(group);
      }
    }
    members_.erase(it);
    recount();
  }

  void deliver(const std::optional<std::string>& key, std::string bytes) {
    // One shared copy of the bytes for every connection, and the writers woken together.
    platform::http::WebSocketBatch batch(std::move(bytes));
    std::vector<const Member*> dropped;
    auto offer = [&](const Member* id, const Member& member) {
      if (batch.Offer(member.conn) != platform::http::SendResult::Queued) {
        // A reader that cannot keep up loses its connection rather than slowing anyone else.
        dropped.push_back(id);
      }
    };
    if (key) {
      if (auto group = byKey_.find(*key); group != byKey_.end()) {
        for (const Member* id : group->second) {
          offer(id, *id);  // registered, so kept alive by members_
        }
      }
    } else {
      for (const auto& [id, entry] : members_) {
        offer(id, *entry.member);
      }
    }
    batch.Flush();
    for (const Member* id : dropped) {
      drop(id);
    }
  }

  void closeMatching(const Match& match, std::uint16_t code, const std::string& reason) {
    // Closes are rare next to deliveries: a scan of the registry costs less than another index.
    std::vector<const Member*> ended;
    for (const auto& [id, entry] : members_) {
      if (match(*entry.member)) {
        ended.push_back(id);
      }
    }
    for (const Member* id : ended) {
      drop(id, code, reason);
    }
  }

  void recount() {
    count_.store(members_.size(), std::memory_order_release);
    keyCount_.store(byKey_.size(), std::memory_order_release);
  }

  static constexpr std::size_t kQueueCapacity = 4096;

  // Owned by the loop thread only.
  std::unordered_map<const Member*, Entry> members_;
  std::unordered_map<std::string, std::unordered_set<const Member*>> byKey_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> keyCount_{0};

  // Last: its thread starts after everything it uses exists, and stops before it goes.
  utils::EventLoop<Event> loop_{kQueueCapacity, [this](Event& e) { serve(e); }};
};

}  // namespace orvalis
