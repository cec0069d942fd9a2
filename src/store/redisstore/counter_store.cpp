#include "store/redisstore/counter_store.h"

#include "store/redisstore/redis_store.h"
#include "utils/utils.h"

namespace orvalis::redisstore {
namespace {

using platform::redis::Reply;

// An attempt whose end never came stops counting as running after this long: no sign-in or
// link-password check takes it, and a process that died in the middle of one must not leave a
// try counted against the key for the whole window.
constexpr std::int64_t kStaleAttemptSeconds = 120;
// Keeping places goes in batches of this many, each one script.
constexpr std::size_t kKeepBatch = 256;

// The rules of SignInThrottle (app/auth_throttle.cpp) on one key, step for step: forget what
// the window or an ended lock let go of, then begin, end or count. KEYS[1]: the key's failures
// (a hash: f their count, ff the first, lf the last, lu locked until); KEYS[2]: its attempts
// under way (a sorted set of attempt names by their start). ARGV: the operation ("begin",
// "end", "failures"), now, the limit, the window, the lockout, whether the key locks (1/0), for
// "begin" whether it is paced (1/0) and for "end" the outcome, the attempt, the staleness.
// A key with nothing to remember is dropped; the rest expires once neither window nor lockout
// can need it.
constexpr std::string_view kThrottleScript = R"lua(
local now, max = tonumber(ARGV[2]), tonumber(ARGV[3])
local window, lockout = tonumber(ARGV[4]), tonumber(ARGV[5])
local locks = ARGV[6] == '1'
local s = redis.call('HMGET', KEYS[1], 'f', 'ff', 'lf', 'lu')
local f, ff = tonumber(s[1]) or 0, tonumber(s[2]) or 0
local lf, lu = tonumber(s[3]) or 0, tonumber(s[4]) or 0
if lu ~= 0 and lu <= now then lu = 0; f = 0 end
if f > 0 and now >= ff + window then f = 0 end
if ARGV[1] == 'failures' then return f end
local function save()
  if f == 0 and lu == 0 then
    redis.call('DEL', KEYS[1])
  else
    redis.call('HSET', KEYS[1], 'f', f, 'ff', ff, 'lf', lf, 'lu', lu)
    redis.call('EXPIRE', KEYS[1], math.max(window, lockout))
  end
end
local stale = tonumber(ARGV[9])
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', '(' .. (now - stale))
if ARGV[1] == 'begin' then
  local admitted = true
  if locks and (lu > now or f + redis.call('ZCARD', KEYS[2]) >= max) then admitted = false end
  if admitted and ARGV[7] == '1' then
    local steps = f - math.floor((3 * max + 3) / 4)
    local pause = 0
    if steps >= 6 then pause = 60 elseif steps >= 0 then pause = math.min(2 ^ steps, 60) end
    if now < lf + pause then admitted = false end
  end
  save()
  if not admitted then return 0 end
  redis.call('ZADD', KEYS[2], now, ARGV[8])
  redis.call('EXPIRE', KEYS[2], stale)
  return 1
end
redis.call('ZREM', KEYS[2], ARGV[8])
if ARGV[7] == 'succeeded' then
  f = 0; lu = 0
elseif ARGV[7] == 'failed' then
  if f == 0 then ff = now end
  f = f + 1; lf = now
  if locks and f >= max then lu = now + lockout end
end
save()
return 1
)lua";

// Both place scripts go by Redis's own clock (ms), so that the processes' clocks need not agree
// on when a place lapses.
// KEYS[1]: the user's places, a sorted set of place names by the time they lapse. ARGV: the
// place, the cap, how long it is held (ms). Lapsed places are dropped first.
constexpr std::string_view kTakePlaceScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[2]) then return 0 end
local hold = tonumber(ARGV[3])
redis.call('ZADD', KEYS[1], now + hold, ARGV[1])
redis.call('PEXPIRE', KEYS[1], hold)
return 1
)lua";

// KEYS: the users' places; ARGV: how long they are held (ms), then the place for each key.
constexpr std::string_view kKeepPlacesScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local hold = tonumber(ARGV[1])
for i = 1, #KEYS do
  redis.call('ZADD', KEYS[i], now + hold, ARGV[i + 1])
  redis.call('PEXPIRE', KEYS[i], hold)
end
return #KEYS
)lua";

// KEYS: users' places; ARGV[1]: the prefix of the place names to remove. How many went.
constexpr std::string_view kGivePlacesNamedScript = R"lua(
local gone = 0
for i = 1, #KEYS do
  for _, m in ipairs(redis.call('ZRANGE', KEYS[i], 0, -1)) do
    if string.sub(m, 1, #ARGV[1]) == ARGV[1] then
      gone = gone + redis.call('ZREM', KEYS[i], m)
    end
  end
end
return gone
)lua";

std::string_view outcomeName(AttemptOutcome outcome) {
  switch (outcome) {
    case AttemptOutcome::Failed:
      return "failed";
    case AttemptOutcome::Succeeded:
      return "succeeded";
    case AttemptOutcome::Neutral:
      break;
  }
  return "neutral";
}

std::expected<std::int64_t, StoreError> integerOf(std::expected<Reply, StoreError> reply) {
  auto checked = CheckedReply(std::move(reply));
  if (!checked) return std::unexpected(checked.error());
  if (checked->kind != Reply::Kind::Integer) {
    return std::unexpected(StoreError::Invalid("redis: a counter script gave no number"));
  }
  return checked->integer;
}

}  // namespace

std::expected<std::int64_t, StoreError> redisCounters::throttle(
    std::string_view op, std::string_view key, std::string_view attempt,
    std::string_view argument, const ThrottleLimits& limits, std::int64_t now) {
  // The key is text a client typed: its digest keeps the Redis key short and plain.
  const std::string base = prefix_ + "throttle:{" + utils::HashSha256(key) + "}";
  const std::string running = base + ":running";
  const std::string nowText = std::to_string(now);
  const std::string max = std::to_string(limits.MaxFailures);
  const std::string window = std::to_string(limits.WindowSeconds);
  const std::string lockout = std::to_string(limits.LockoutSeconds);
  const std::string stale = std::to_string(kStaleAttemptSeconds);
  return integerOf(client_->Command({"EVAL", kThrottleScript, "2", base, running, op, nowText,
                                     max, window, lockout, limits.Locks ? "1" : "0", argument,
                                     attempt, stale}));
}

std::expected<bool, StoreError> redisCounters::BeginAttempt(std::string_view key,
                                                            std::string_view attempt,
                                                            const ThrottleLimits& limits,
                                                            std::int64_t now, bool paced) {
  auto admitted = throttle("begin", key, attempt, paced ? "1" : "0", limits, now);
  if (!admitted) return std::unexpected(admitted.error());
  return *admitted == 1;
}

std::expected<void, StoreError> redisCounters::EndAttempt(std::string_view key,
                                                          std::string_view attempt,
                                                          AttemptOutcome outcome,
                                                          const ThrottleLimits& limits,
                                                          std::int64_t now) {
  auto ended = throttle("end", key, attempt, outcomeName(outcome), limits, now);
  if (!ended) return std::unexpected(ended.error());
  return {};
}

std::expected<int, StoreError> redisCounters::Failures(std::string_view key,
                                                       const ThrottleLimits& limits,
                                                       std::int64_t now) {
  auto failures = throttle("failures", key, "", "", limits, now);
  if (!failures) return std::unexpected(failures.error());
  return static_cast<int>(*failures);
}

std::string redisCounters::placesKey(std::string_view kind, std::string_view user) const {
  std::string key = prefix_;
  key.append("places:").append(kind).append(":").append(user);
  return key;
}

std::expected<bool, StoreError> redisCounters::TakePlace(std::string_view kind,
                                                         std::string_view user,
                                                         std::string_view place, std::size_t cap,
                                                         std::chrono::milliseconds hold) {
  auto taken = integerOf(client_->Command({"EVAL", kTakePlaceScript, "1", placesKey(kind, user),
                                           place, std::to_string(cap),
                                           std::to_string(hold.count())}));
  if (!taken) return std::unexpected(taken.error());
  return *taken == 1;
}

std::expected<void, StoreError> redisCounters::KeepPlaces(std::string_view kind,
                                                          const std::vector<HeldPlace>& places,
                                                          std::chrono::milliseconds hold) {
  for (std::size_t from = 0; from < places.size(); from += kKeepBatch) {
    const std::size_t to = std::min(places.size(), from + kKeepBatch);
    std::vector<std::string> args{"EVAL", std::string(kKeepPlacesScript),
                                  std::to_string(to - from)};
    for (std::size_t i = from; i < to; ++i) args.push_back(placesKey(kind, places[i].user));
    args.push_back(std::to_string(hold.count()));
    for (std::size_t i = from; i < to; ++i) args.push_back(places[i].place);
    auto kept = integerOf(client_->Command(args));
    if (!kept) return std::unexpected(kept.error());
  }
  return {};
}

std::expected<void, StoreError> redisCounters::GivePlace(std::string_view kind,
                                                         std::string_view user,
                                                         std::string_view place) {
  auto given = integerOf(client_->Command({"ZREM", placesKey(kind, user), place}));
  if (!given) return std::unexpected(given.error());
  return {};
}

std::expected<std::size_t, StoreError> redisCounters::GivePlacesNamed(
    std::string_view kind, std::string_view namePrefix) {
  if (namePrefix.empty()) return std::size_t{0};  // every place would match
  // The prefix and the kinds are our own names: no wildcard in them.
  const std::string pattern = placesKey(kind, "") + "*";
  std::size_t gone = 0;
  std::string cursor = "0";
  do {
    auto page = CheckedReply(client_->Command({"SCAN", cursor, "MATCH", pattern, "COUNT", "500"}));
    if (!page) return std::unexpected(page.error());
    if (page->kind != Reply::Kind::Array || page->elements.size() != 2) {
      return std::unexpected(StoreError::Invalid("redis: unexpected reply to SCAN"));
    }
    cursor = page->elements[0].text;
    const auto& keys = page->elements[1].elements;
    if (keys.empty()) continue;
    std::vector<std::string> args{"EVAL", std::string(kGivePlacesNamedScript),
                                  std::to_string(keys.size())};
    for (const auto& k : keys) args.push_back(k.text);
    args.emplace_back(namePrefix);
    auto given = integerOf(client_->Command(args));
    if (!given) return std::unexpected(given.error());
    gone += static_cast<std::size_t>(*given);
  } while (cursor != "0");
  return gone;
}

}  // namespace orvalis::redisstore
