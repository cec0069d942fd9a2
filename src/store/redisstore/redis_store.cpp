#include "store/redisstore/redis_store.h"

#include <cstdlib>
#include <thread>

#include "platform/json/json_writer.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis::redisstore {
namespace {

using platform::redis::Reply;

constexpr std::int64_t kSecondsPerDay = 86400;
// A SCAN page hint: far fewer round trips than the server's default of 10, same result.
constexpr std::string_view kScanCount = "500";

// Error replies of a server that cannot serve for now (restarting, out of memory, a replica
// cut off): failures of the store, not of the command.
bool transientError(std::string_view text) {
  for (const std::string_view code : {"LOADING", "BUSY", "MISCONF", "NOAUTH", "READONLY",
                                      "MASTERDOWN", "TRYAGAIN", "CLUSTERDOWN", "OOM"}) {
    if (text.starts_with(code) && (text.size() == code.size() || text[code.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

// A reply that must not be an error; error replies never quote the key.
std::expected<Reply, StoreError> checked(std::expected<Reply, StoreError> reply) {
  if (reply && reply->IsError()) {
    std::string detail = "redis: " + reply->text;
    return std::unexpected(transientError(reply->text) ? StoreError::Unavailable(std::move(detail))
                                                       : StoreError::Invalid(std::move(detail)));
  }
  return reply;
}

// SET key value [XX] [EX seconds]: nil means XX found no key, which is not an error.
std::expected<void, StoreError> setValue(platform::redis::Client& c, std::string_view key,
                                         std::string_view value, std::int64_t days,
                                         bool onlyExisting) {
  std::vector<std::string> args{"SET", std::string(key), std::string(value)};
  if (onlyExisting) {
    args.emplace_back("XX");
  }
  if (days > 0) {
    args.emplace_back("EX");
    args.push_back(std::to_string(days * kSecondsPerDay));
  }
  auto reply = checked(c.Command(args));
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return {};
}

// Appends the sessions of `userID` among one page of MGET values; nil (gone meanwhile, or not a
// string) and foreign values are skipped.
void collectSessions(const Reply& values, std::string_view userID,
                     std::vector<SessionDetails>& out) {
  for (const auto& v : values.elements) {
    if (v.kind != Reply::Kind::Text) {
      continue;
    }
    auto json = platform::json::ParseAll(v.text);
    if (!json) {
      continue;
    }
    SessionDetails s;
    (void)SessionDetails::Decode(*json, s);  // a partly decoded record still counts
    if (s.UserID == userID) {
      out.push_back(std::move(s));
    }
  }
}

// A refused AUTH (a wrong password, or one sent to a server without any) and a server that wants
// a password none was given for: the same answer comes on every try.
bool authRefused(std::string_view detail) {
  return detail.starts_with("redis: AUTH: ") || detail.find("NOAUTH") != std::string_view::npos ||
         detail.find("WRONGPASS") != std::string_view::npos;
}

}  // namespace

std::expected<void, StoreError> redisRepository::Delete(std::string_view key) {
  auto reply = checked(client->Command({"DEL", key}));
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return {};
}

namespace {

// The value of a GET reply: a key Redis does not hold is Kind::NotFound.
std::expected<std::string, StoreError> valueOf(std::expected<Reply, StoreError> got) {
  auto reply = checked(std::move(got));
  if (!reply) {
    return std::unexpected(reply.error());
  }
  if (reply->IsNil()) {
    return std::unexpected(StoreError::NotFound("redis: no such key"));
  }
  if (reply->kind != Reply::Kind::Text) {
    return std::unexpected(StoreError::Invalid("redis: unexpected reply to GET"));
  }
  return std::move(reply->text);
}

}  // namespace

std::expected<std::string, StoreError> redisRepository::GetText(std::string_view key) {
  return valueOf(client->Command({"GET", key}));
}

void redisRepository::GetSessionWithoutBlocking(std::string_view key, SessionDone done) {
  if (!async) {
    return AuthStore::GetSessionWithoutBlocking(key, std::move(done));
  }
  async->Command({"GET", key}, [done = std::move(done)](
                                   std::expected<Reply, StoreError> reply) mutable {
    done(DecodeSession(valueOf(std::move(reply))));
  });
}

std::expected<boost::json::value, StoreError> redisRepository::Get(std::string_view key) {
  auto text = GetText(key);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto value = platform::json::ParseAll(*text);
  if (!value) {
    return std::unexpected(
        StoreError::Invalid("redis: stored value is not JSON: " + value.error()));
  }
  return std::move(*value);
}

std::expected<std::vector<SessionDetails>, StoreError> redisRepository::GetMySessions(
    std::string_view userID) {
  std::vector<SessionDetails> out;
  std::string cursor = "0";
  do {
    auto page = checked(client->Command({"SCAN", cursor, "MATCH", "*", "COUNT", kScanCount}));
    if (!page) {
      return std::unexpected(page.error());
    }
    if (page->kind != Reply::Kind::Array || page->elements.size() != 2) {
      return std::unexpected(StoreError::Invalid("redis: unexpected reply to SCAN"));
    }
    cursor = page->elements[0].text;
    const auto& keys = page->elements[1].elements;
    if (keys.empty()) {
      continue;
    }
    std::vector<std::string> mget;
    mget.reserve(keys.size() + 1);
    mget.emplace_back("MGET");
    for (const auto& k : keys) {
      mget.push_back(k.text);
    }
    auto values = checked(client->Command(mget));
    if (!values) {
      return std::unexpected(values.error());
    }
    collectSessions(*values, userID, out);
  } while (cursor != "0");
  return out;
}

std::expected<std::string, StoreError> redisRepository::GetUser(
    const std::optional<std::string>& authCookie) {
  if (!authCookie) {
    return std::unexpected(StoreError::NotFound("no OVAUTH cookie in the request"));
  }
  SessionDetails s;
  auto v = Get(*authCookie);
  if (v) {
    (void)SessionDetails::Decode(*v, s);  // a record that cannot be decoded means no user
  } else if (v.error().kind == StoreError::Kind::Unavailable) {
    return std::unexpected(v.error());  // says nothing of the session: not "no user"
  }
  return s.UserID;
}

std::expected<void, StoreError> redisRepository::Set(std::string_view key, std::int64_t days,
                                                     const boost::json::value& record) {
  return setValue(*client, key, platform::json::Serialize(record), days, false);
}

std::expected<void, StoreError> redisRepository::UpdateLastActivity(const SessionDetails& session) {
  // One command: XX never recreates a key that expired or was deleted since it was read, and
  // KEEPTTL keeps the remaining time (none for a key without expiry).
  auto reply =
      checked(client->Command({"SET", session.AccessToken, session.ToJsonText(), "XX", "KEEPTTL"}));
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return {};
}

std::expected<Reply, StoreError> CheckedReply(std::expected<Reply, StoreError> reply) {
  return checked(std::move(reply));
}

std::expected<void, StoreError> redisRepository::UpdateSession(const SessionDetails& session,
                                                               std::int64_t days) {
  return setValue(*client, session.AccessToken, session.ToJsonText(), days, true);
}

RedisClientOptions RedisOptionsFrom(const RedisSettings& settings) {
  RedisClientOptions o;
  o.Addr = settings.Address.value_or("");
  o.Password = settings.Password.value_or("");
  o.DB = 0;
  o.Sentinels = settings.Sentinels.value_or(std::vector<std::string>());
  o.MasterName = settings.MasterName.value_or("");
  o.SentinelPassword = settings.SentinelPassword.value_or("");
  return o;
}

platform::redis::Options ClientOptions(const RedisClientOptions& options) {
  platform::redis::Options o;
  o.Address = options.Addr;
  o.Password = options.Password;
  o.DB = options.DB;
  o.Sentinels = options.Sentinels;
  o.MasterName = options.MasterName;
  o.SentinelPassword = options.SentinelPassword;
  if (!o.Sentinels.empty()) {
    o.Notice = [](const std::string& text) { ovlog::Warn("%s", text); };
  }
  return o;
}

std::expected<std::shared_ptr<redisRepository>, std::string> NewRedisClient(
    const RedisClientOptions& options, const RedisRetry& retry) {
  platform::redis::Options o = ClientOptions(options);
  o.MaxIdle = o.MaxOpen;  // as many idle as may be open, as for the MariaDB pool
  auto client = platform::redis::Client::New(o);
  if (!client) {
    return std::unexpected(client.error());
  }
  const auto pauseSeconds = std::chrono::duration_cast<std::chrono::seconds>(retry.Pause).count();
  for (int attempt = 1; attempt <= retry.Attempts; ++attempt) {
    auto pinged = (*client)->Ping();
    if (pinged) {
      auto quick = platform::redis::AsyncClient::New(o);
      if (!quick) return std::unexpected(quick.error());
      return std::make_shared<redisRepository>(std::move(*client), std::move(*quick));
    }
    // The server's own text ("WRONGPASS ...", "Connection refused"): it never holds the password.
    const std::string& cause = pinged.error().detail;
    if (authRefused(cause)) {
      ovlog::Error("Redis refused the connection: %s. Not retrying", cause);
      std::this_thread::sleep_for(retry.ExitDelay);
      std::exit(ExitRefused);
    }
    if (attempt < retry.Attempts) {
      ovlog::Warn("Failed to reach redis: %s", cause);
      ovlog::Warn("Failed to reach redis. Retrying in %d seconds", pauseSeconds);
      std::this_thread::sleep_for(retry.Pause);
    } else {
      ovlog::Error("Failed to reach redis: %s", cause);
    }
  }
  ovlog::Error("Failed to reach redis. Exiting");
  std::this_thread::sleep_for(retry.ExitDelay);
  std::exit(ExitPing);
}

}  // namespace orvalis::redisstore
