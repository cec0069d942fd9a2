/*
 * Caps how many places of one kind (such as WebSocket connections or archive jobs) a user holds at
 * once: in this process through a slot counter, and across processes through a counter store.
 * TryTake returns a handle that is non-null when a place was won, and dropping its last copy gives
 * the places back. Shared places are leases of length hold_, renewed together by a periodic task
 * and named with the process's owner prefix, so a restarted process can give back what it held
 * before.
 */
#include "app/user_places.h"

#include <unistd.h>

#include <array>
#include <map>
#include <vector>

#include "app/app.h"
#include "shared/ovlog/ovlog.h"
#include "utils/utils.h"

namespace orvalis {

UserPlaces::UserPlaces(std::string_view kind, std::size_t perUser,
                       std::chrono::milliseconds hold)
    : kind_(kind),
      perUser_(perUser),
      hold_(hold),
      local_(std::make_shared<platform::http::SlotCounter>(perUser)) {}

UserPlaces::~UserPlaces() = default;

std::shared_ptr<void> UserPlaces::TryTake(const std::shared_ptr<CounterStore>& shared,
                                          const std::string& user) {
  std::shared_ptr<void> local = local_->TryTake(user);
  // The local slot is taken first. Without a shared store, or when the local cap is already
  // reached (null), the local result alone decides.
  if (!local || !shared) return local;
  // The owner_ prefix lets TakeOverPlaces in a later process with the same owner find this place.
  std::string place = owner_.empty() ? utils::NewUniqueName() : owner_ + utils::NewUniqueName();
  auto taken = shared->TakePlace(kind_, user, place, perUser_, hold_);
  // A failing store does not refuse the user: the local slot is kept and the place is counted in
  // this process only.
  if (!taken) {
    ovlog::Warn("%s of user %s: %s; counted in this process alone", kind_, user,
                taken.error().detail);
    return local;
  }
  // The store found the user already at perUser places. Returning here drops `local`, so the local
  // slot is given back too.
  if (!*taken) return nullptr;
  // The place is recorded before the handle exists, so the renewal keeps its lease from the start.
  hold(place, user, shared);
  // The pointer is only there to make the handle true; the deleter gives both places back.
  return std::shared_ptr<void>(
      static_cast<void*>(this),
      [self = shared_from_this(), local = std::move(local), place = std::move(place)](void*) {
        self->give(place);
      });
}

void UserPlaces::TakeOverPlaces(const std::shared_ptr<CounterStore>& shared,
                                const std::string& owner) {
  // Places taken before this call carry the old prefix, or none, and a later restart does not give
  // them back.
  owner_ = owner.empty() ? std::string() : owner + ".";
  if (!shared || owner_.empty()) return;
  auto given = shared->GivePlacesNamed(kind_, owner_);
  if (!given) {
    ovlog::Warn("%s: %s; the places of an earlier process lapse instead", kind_,
                given.error().detail);
  } else if (*given > 0) {
    ovlog::Info("%s: gave back %d places held by this server before it restarted", kind_,
                *given);
  }
}

void UserPlaces::hold(const std::string& place, const std::string& user,
                      const std::shared_ptr<CounterStore>& store) {
  {
    const std::lock_guard lock(mutex_);
    held_.emplace(place, Held{user, store});
  }
  // Renewal starts with the first shared place and runs every hold_/3. With hold_ of 30 s it runs
  // every 10 s, so a lease is renewed about twice before it would lapse.
  std::call_once(renewing_, [this] {
    renewal_ = std::make_unique<platform::PeriodicTask>(
        hold_ / 3, [this] { (void)keeper_.Submit([this] { keepAll(); }); });
  });
}

void UserPlaces::give(const std::string& place) {
  Held held;
  {
    const std::lock_guard lock(mutex_);
    auto it = held_.find(place);
    // The place is already given back, or was never held.
    if (it == held_.end()) return;
    held = std::move(it->second);
    held_.erase(it);
  }
  // Never waits: this runs wherever the last copy of the handle goes, an I/O loop included.
  (void)keeper_.Submit([kind = kind_, held = std::move(held), place] {
    if (auto given = held.store->GivePlace(kind, held.user, place); !given) {
      ovlog::Warn("%s of user %s: %s; the place lapses instead", kind, held.user,
                  given.error().detail);
    }
  });
}

void UserPlaces::keepAll() {
  // Places are grouped by store so that each store gets a single KeepPlaces call, and the store
  // calls run outside mutex_.
  std::map<CounterStore*, std::pair<std::shared_ptr<CounterStore>, std::vector<HeldPlace>>>
      byStore;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [place, held] : held_) {
      auto& entry = byStore[held.store.get()];
      entry.first = held.store;
      entry.second.push_back(HeldPlace{held.user, place});
    }
  }
  for (auto& kv : byStore) {
    auto& [store, places] = kv.second;
    if (auto kept = store->KeepPlaces(kind_, places, hold_); !kept) {
      ovlog::Warn("%s: %s; held places may lapse", kind_, kept.error().detail);
    }
  }
}

std::string ProcessPlaceOwner(const std::string& listenAddress) {
  std::array<char, 256> host{};
  // Passing size-1 with the zeroed array keeps the name terminated; a failed call leaves the name
  // empty.
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  // The same host and listen address give the same owner after a restart, so its leftover places
  // can be given back.
  return utils::HashSha256(std::string(host.data()) + "\n" + listenAddress).substr(0, 16);
}

namespace {

std::shared_ptr<void> takeUnder(const std::shared_ptr<UserPlaces>& cap, App& app,
                                const std::string& user) {
  // With no cap configured, a non-null dummy handle is returned, so every take succeeds.
  if (!cap) return std::make_shared<int>(0);
  return cap->TryTake(app.Store.Counters, user);
}

}  // namespace

std::shared_ptr<void> TakeWebSocketPlace(App& app, const std::string& user) {
  return takeUnder(app.Server.WebSocketSlots, app, user);
}

std::shared_ptr<void> TakeArchivePlace(App& app, const std::string& user) {
  return takeUnder(app.Server.ArchiveSlots, app, user);
}

}  // namespace orvalis
