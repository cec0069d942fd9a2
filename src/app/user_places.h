// Places per user under a cap counted over every process on one Redis: open websockets (the
// notification and project pages together) and folder archives being written. A place is a
// member of the user's sorted set in the shared store that lapses unless its process keeps it:
// each process renews the places it holds every third of the hold and gives a place back when
// its handle goes. A process that dies stops renewing, so its places lapse within the hold and
// never leave a user capped for good; a plain counter with an expiry that each holder renews
// would keep a dead process's count alive for as long as any other holder renews it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http/slots.h"
#include "platform/periodic_task.h"
#include "platform/worker_pool.h"
#include "store/counter_store.h"

namespace orvalis {

class App;

// How long a place stays counted after it was last renewed.
inline constexpr std::chrono::milliseconds kPlaceHold{60'000};

// The kinds of place, as the shared store names their counts.
inline constexpr std::string_view kWebSocketPlaces = "websockets";
inline constexpr std::string_view kArchivePlaces = "archives";

// Made with std::make_shared: the places keep it alive.
class UserPlaces : public std::enable_shared_from_this<UserPlaces> {
 public:
  // `kind` names the count in the shared store ("websockets", "archives"); `perUser` is the cap.
  UserPlaces(std::string_view kind, std::size_t perUser,
             std::chrono::milliseconds hold = kPlaceHold);
  UserPlaces(const UserPlaces&) = delete;
  UserPlaces& operator=(const UserPlaces&) = delete;
  ~UserPlaces();

  // One more place for the user, or null when the user holds `perUser` places already, counted
  // over every process that shares `shared`. Without a shared store, or while it fails (said
  // in the log), this process's own count decides. Waits on the store: request workers only.
  // The handle gives the place back when its last copy goes, on any thread and without waiting.
  std::shared_ptr<void> TryTake(const std::shared_ptr<CounterStore>& shared,
                                const std::string& user);

  std::size_t PerUser() const { return perUser_; }

  // Names this process's places after `owner` (the same for a process and the one restarted in
  // its place), and gives back the places a dead predecessor of that name still held, instead
  // of leaving its users capped until those lapse. Before the first place is taken; waits on
  // the store.
  void TakeOverPlaces(const std::shared_ptr<CounterStore>& shared, const std::string& owner);

 private:
  struct Held {
    std::string user;
    std::shared_ptr<CounterStore> store;
  };
  void hold(const std::string& place, const std::string& user,
            const std::shared_ptr<CounterStore>& store);
  void give(const std::string& place);
  // On the keeper: renews every place this process holds.
  void keepAll();

  const std::string kind_;
  const std::size_t perUser_;
  const std::chrono::milliseconds hold_;
  std::string owner_;  // the prefix of this process's place names; none: anonymous places
  // This process's own count: it caps the user here too, and alone while the store fails.
  const std::shared_ptr<platform::http::SlotCounter> local_;
  std::mutex mutex_;
  std::unordered_map<std::string, Held> held_;  // by place name
  std::once_flag renewing_;
  // One thread for every write after the take, in order: a place given back while its renewal
  // is under way is removed after it, never renewed after its removal. It starts with the first
  // shared place; a full queue drops the write, and the place lapses instead.
  platform::WorkerPool keeper_{{.threads = 1, .capacity = 65536, .startOnDemand = true}};
  // Last: stops first, so no renewal is queued once the keeper goes.
  std::unique_ptr<platform::PeriodicTask> renewal_;
};

// The owner name of the places of the process serving `listenAddress` on this machine: the same
// after a restart, different for every other process (a digest of the host name and address).
std::string ProcessPlaceOwner(const std::string& listenAddress);

// A place for one more websocket of the user (notification and project pages together) or one
// more folder archive, under the server's caps (App::Server) over every process; null at the
// cap. A server without the cap gives a place that counts nothing. Request workers only.
std::shared_ptr<void> TakeWebSocketPlace(App& app, const std::string& user);
std::shared_ptr<void> TakeArchivePlace(App& app, const std::string& user);

}  // namespace orvalis
