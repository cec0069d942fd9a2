/*
 * Finds the Redis primary through Sentinels and follows it. Primary::For hands out one shared
 * Primary per set of options. Each Primary runs a finder thread that, while wanted_ is set, asks
 * the Sentinels in turn and checks the node they name with ROLE. It also runs a "+switch-master"
 * subscriber per Sentinel, which sets the address directly. Clients read the address with Find,
 * Known and Epoch under mutex_, and report a dead primary with Lost(epoch), which wakes the
 * finder. Every change of address raises the epoch, so connections to an older primary can be told
 * apart.
 */
#include "platform/redis/sentinel.h"

#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <map>

#include <hiredis/hiredis.h>

#include "platform/c_deleter.h"
#include "platform/redis/detail/protocol.h"
#include "platform/redis/subscriber.h"

namespace platform::redis {
namespace {

using ContextPtr = std::unique_ptr<redisContext, platform::CDeleter<redisFree>>;
using Clock = std::chrono::steady_clock;

// The pauses between rounds that found no primary.
constexpr std::chrono::milliseconds kFirstPause{100};
// Pauses double from kFirstPause and stop at this cap: 100, 200, 400, 800, 1600, then 2000 ms.
constexpr std::chrono::milliseconds kMostPause{2000};
// A Sentinel or a candidate that does not answer within this is passed over for the round.
constexpr std::chrono::milliseconds kAskTimeout{1000};

// For example, 1500 ms gives 1 s and 500000 µs.
timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// A host with a colon is bracketed so SplitAddress can read it back: ("::1", 26379) gives
// "[::1]:26379".
std::string addressText(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

// A connection to `host:port` that has sent AUTH when a password is given; the failure's text.
std::expected<ContextPtr, std::string> open(const std::string& host, int port,
                                            const std::string& password,
                                            std::chrono::milliseconds timeout) {
  // The same timeout bounds the connect and then every read and write.
  ContextPtr ctx(redisConnectWithTimeout(host.c_str(), port, toTimeval(timeout)));
  if (!ctx) return std::unexpected(std::string("cannot allocate a context"));
  if (ctx->err != 0) return std::unexpected(std::string(ctx->errstr));
  if (redisSetTimeout(ctx.get(), toTimeval(timeout)) != REDIS_OK) {
    return std::unexpected(std::string("cannot set the time-out"));
  }
  if (!password.empty()) {
    auto auth = detail::SyncCommand(ctx.get(), {"AUTH", password});
    if (!auth) return std::unexpected(auth.error());
    // The server's text names the failure, never the password that was sent.
    if (auth->IsError()) return std::unexpected("AUTH: " + auth->text);
  }
  return ctx;
}

// The key joins the name, each Sentinel in the order given and both passwords with newlines. The
// same Sentinels in another order make a second Primary.
std::string keyOf(const Options& o) {
  std::string key = o.MasterName;
  for (const auto& s : o.Sentinels) key.append("\n").append(s);
  return key.append("\n").append(o.SentinelPassword).append("\n").append(o.Password);
}

}  // namespace

std::expected<std::shared_ptr<Primary>, std::string> Primary::For(const Options& options) {
  // With no Sentinels the result is a null pointer, not an error.
  if (options.Sentinels.empty()) return std::shared_ptr<Primary>();
  if (options.MasterName.empty()) {
    return std::unexpected(std::string("redis: the Sentinels need the primary's name"));
  }
  std::vector<std::pair<std::string, int>> sentinels;
  for (const auto& s : options.Sentinels) {
    auto hp = detail::SplitAddress(s);
    if (!hp) return std::unexpected("redis: Sentinel " + s + ": " + hp.error());
    // A Sentinel listens on 26379 unless told otherwise.
    if (s.find(':') == std::string::npos || (s.front() == '[' && s.back() == ']')) {
      hp->second = 26379;
    }
    sentinels.push_back(std::move(*hp));
  }
  static std::mutex registryMutex;
  // Weak pointers let a Primary end with its last holder; an expired slot is refilled.
  // Construction happens under the lock, so two callers with equal options share one Primary.
  static std::map<std::string, std::weak_ptr<Primary>> registry;
  const std::lock_guard lock(registryMutex);
  auto& slot = registry[keyOf(options)];
  if (auto live = slot.lock()) return live;
  detail::IgnoreSigpipe();
  auto made = std::make_shared<Primary>(Key{}, options, std::move(sentinels));
  slot = made;
  return made;
}

Primary::Primary(Key, Options options, std::vector<std::pair<std::string, int>> sentinels)
    : options_(std::move(options)), sentinels_(std::move(sentinels)) {
  // The finder only sleeps until wanted_ or stopping_ is set.
  finder_ = std::thread([this] { run(); });
  for (const auto& [host, port] : sentinels_) {
    Options o;
    o.Address = addressText(host, port);
    o.Password = options_.SentinelPassword;
    o.DialTimeout = kAskTimeout;
    // A Sentinel whose Subscriber cannot be started gets no switch notices, though ask still uses
    // it.
    auto sub = Subscriber::Start(
        std::move(o), {"+switch-master"},
        [this](std::string_view, std::string_view payload) { onSwitch(payload); }, nullptr,
        Backoff{std::chrono::milliseconds(200), std::chrono::milliseconds(5000)});
    if (sub) notices_.push_back(std::move(*sub));
  }
}

Primary::~Primary() {
  notices_.clear();
  {
    const std::lock_guard lock(mutex_);
    // Setting stopping_ under mutex_ means a waiter cannot miss it between its check and its wait.
    // The join then waits out any round of asking already under way.
    stopping_ = true;
  }
  changed_.notify_all();
  finder_.join();
}

// Unlike Find, this never waits.
std::optional<PrimaryAddress> Primary::Known() {
  const std::lock_guard lock(mutex_);
  if (!known_) return std::nullopt;
  return at_;
}

std::optional<PrimaryAddress> Primary::Find(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  // Returns nullopt at the deadline, and also when woken by stopping_ with no address known.
  if (!changed_.wait_until(lock, until, [this] { return known_ || stopping_; }) || !known_) {
    return std::nullopt;
  }
  return at_;
}

// The epoch stays readable while no primary is known; callers compare it with the one a connection
// recorded.
std::uint64_t Primary::Epoch() {
  const std::lock_guard lock(mutex_);
  return at_.epoch;
}

void Primary::Lost(std::uint64_t epoch) {
  {
    const std::lock_guard lock(mutex_);
    // Only the first report for the current epoch starts a search. For example, once the epoch is
    // 3, a connection from epoch 2 failing leaves the new address alone.
    if (epoch != at_.epoch || !known_) return;  // already moved on, or already looking
    known_ = false;
    wanted_ = true;
  }
  changed_.notify_all();
}

void Primary::tell(const std::string& text) {
  if (options_.Notice) options_.Notice(text);
}

void Primary::moved(const std::string& host, int port, const std::string& how) {
  bool changed = false;
  {
    const std::lock_guard lock(mutex_);
    // The epoch rises only for a new address, so re-finding the same node keeps pooled connections
    // valid. known_ is set either way.
    changed = at_.host != host || at_.port != port;
    if (changed) {
      at_.host = host;
      at_.port = port;
      ++at_.epoch;
    }
    known_ = true;
    wanted_ = false;
  }
  changed_.notify_all();
  // The notice is sent outside the lock, so Notice can call back into this Primary.
  if (changed) tell("redis primary " + options_.MasterName + " is " + addressText(host, port) +
                    " (" + how + ")");
}

void Primary::onSwitch(std::string_view payload) {
  // "<name> <old ip> <old port> <new ip> <new port>"
  std::vector<std::string_view> words;
  while (!payload.empty()) {
    const auto space = payload.find(' ');
    words.push_back(payload.substr(0, space));
    if (space == std::string_view::npos) break;
    payload.remove_prefix(space + 1);
  }
  if (words.size() != 5 || words[0] != options_.MasterName) return;
  int port = 0;
  const auto p = words[4];
  const auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc{} || ptr != p.data() + p.size() || port <= 0 || port > 65535) return;
  moved(std::string(words[3]), port, "switched by the Sentinels");
}

std::optional<std::pair<std::string, int>> Primary::ask(std::string& why) {
  // Each connection in a round waits at most the smaller of DialTimeout and 1 s.
  const auto timeout = std::min(options_.DialTimeout, kAskTimeout);
  why = "no Sentinel answered";
  // Sentinels are tried in the order listed, and the first one naming a node that answers as
  // primary wins. why keeps the latest failure for the notice.
  for (const auto& [host, port] : sentinels_) {
    auto sentinel = open(host, port, options_.SentinelPassword, timeout);
    if (!sentinel) continue;
    auto named = detail::SyncCommand(sentinel->get(),
                                     {"SENTINEL", "get-master-addr-by-name", options_.MasterName});
    if (!named || named->kind != Reply::Kind::Array || named->elements.size() != 2) {
      if (named && named->IsNil()) why = "the Sentinels know no primary " + options_.MasterName;
      continue;
    }
    const std::string candidate = named->elements[0].text;
    int candidatePort = 0;
    const auto& p = named->elements[1].text;
    if (std::from_chars(p.data(), p.data() + p.size(), candidatePort).ec != std::errc{}) continue;
    // The candidate is opened with the data Password, and ROLE is checked because a named node may
    // not be primary yet.
    auto server = open(candidate, candidatePort, options_.Password, timeout);
    if (!server) {
      why = "the primary they name, " + addressText(candidate, candidatePort) +
            ", cannot be reached: " + server.error();
      continue;
    }
    auto role = detail::SyncCommand(server->get(), {"ROLE"});
    if (!role || !detail::IsPrimary(*role)) {
      why = addressText(candidate, candidatePort) + " is no primary (yet)";
      continue;
    }
    return std::pair{candidate, candidatePort};
  }
  return std::nullopt;
}

void Primary::run() {
  std::chrono::milliseconds pause = kFirstPause;
  bool toldMissing = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    // mutex_ is released while asking, so Find, Lost and onSwitch are not held up by slow rounds.
    changed_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    lock.unlock();
    std::string why;
    auto found = ask(why);
    if (found) {
      moved(found->first, found->second, "named by the Sentinels");
      // "found again" is sent only after a "not found" notice.
      if (toldMissing) tell("redis primary " + options_.MasterName + " found again");
      toldMissing = false;
      pause = kFirstPause;
      lock.lock();
      // moved cleared wanted_, so the next wait sleeps until someone calls Lost.
      continue;
    }
    if (!toldMissing) {
      tell("redis primary " + options_.MasterName + " not found (" + why + "); asking again");
      toldMissing = true;
    }
    lock.lock();
    // Times out with wanted_ still set, so the next pass asks again at once; it wakes early when a
    // switch notice or stopping_ arrives.
    if (changed_.wait_for(lock, pause, [this] { return stopping_ || known_; })) {
      if (stopping_) return;
      // A "+switch-master" came meanwhile: nothing more to look for until a client loses it.
      pause = kFirstPause;
      continue;
    }
    // After six failed rounds the pause stays at kMostPause.
    pause = std::min(pause * 2, kMostPause);
  }
}

}  // namespace platform::redis
