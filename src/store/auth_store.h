// Sessions and link passes: JSON records in Redis under bare random keys, with an expiry in
// whole days. Implemented by redisRepository.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/errors.h"
#include "domain/session.h"
#include "domain/share.h"

namespace orvalis {

class AuthStore {
 public:
  virtual ~AuthStore() = default;

  // DEL key; a key that does not exist is no error.
  virtual std::expected<void, StoreError> Delete(std::string_view key) = 0;

  // The JSON value stored under the key. A key Redis does not hold is Kind::NotFound; a value
  // that is not JSON is Kind::Invalid.
  virtual std::expected<boost::json::value, StoreError> Get(std::string_view key) = 0;
  // The text stored under the key, unparsed; Kind::NotFound as for Get.
  virtual std::expected<std::string, StoreError> GetText(std::string_view key) = 0;

  // Every session record whose "user_id" is exactly userID, in no particular order. Foreign
  // values and keys that vanish while the scan runs are skipped.
  virtual std::expected<std::vector<SessionDetails>, StoreError> GetMySessions(
      std::string_view userID) = 0;

  // The user ID of the session named by the request's first OVAUTH cookie (its value, or none
  // when the request has no such cookie: Kind::NotFound). A session that is absent or does not
  // decode gives the empty ID and no error; a store that failed is Kind::Unavailable.
  virtual std::expected<std::string, StoreError> GetUser(
      const std::optional<std::string>& authCookie) = 0;

  // SET key to the record's JSON text, expiring after days × 86400 seconds (never for days ≤ 0).
  virtual std::expected<void, StoreError> Set(std::string_view key, std::int64_t days,
                                              const boost::json::value& record) = 0;

  // Rewrites the session under its key keeping the remaining time to live; a key that was
  // deleted or expired meanwhile is not brought back (nothing is written, no error).
  virtual std::expected<void, StoreError> UpdateLastActivity(const SessionDetails& session) = 0;

  // Rewrites the session under its key with a new expiry of days × 86400 seconds (none for
  // days ≤ 0); like UpdateLastActivity it never brings back a key that is gone.
  virtual std::expected<void, StoreError> UpdateSession(const SessionDetails& session,
                                                        std::int64_t days) = 0;

  // Get, then decode as a session; a record that does not decode is Kind::Invalid.
  std::expected<SessionDetails, StoreError> GetSession(std::string_view key) {
    return DecodeSession(GetText(key));
  }

  // The session in a text that GetText read; one that does not decode is Kind::Invalid.
  static std::expected<SessionDetails, StoreError> DecodeSession(
      std::expected<std::string, StoreError> text) {
    if (!text) {
      return std::unexpected(text.error());
    }
    auto s = SessionDetails::FromJsonText(*text);
    if (!s) {
      return std::unexpected(StoreError::Invalid(s.error()));
    }
    return std::move(*s);
  }

  using SessionDone = std::move_only_function<void(std::expected<SessionDetails, StoreError>)>;
  // GetSession for an I/O thread, without blocking it: `done` gets what GetSession would give,
  // later and on that thread. A store that cannot read so (or a thread that is no I/O thread)
  // answers Kind::Unavailable, possibly at once: the caller then reads on a worker.
  virtual void GetSessionWithoutBlocking(std::string_view key, SessionDone done) {
    (void)key;
    done(std::unexpected(StoreError::Unavailable("sessions: no non-blocking reads")));
  }

  // A link pass lives one day, whatever the session length.
  static constexpr std::int64_t kPassDays = 1;

  // Stores the link pass under its key for one day.
  std::expected<void, StoreError> SetPass(std::string_view key, const PublicSharePass& pass) {
    return Set(key, kPassDays, pass.ToJson());
  }

  // Get, then decode as a link pass; a record that does not decode is Kind::Invalid.
  std::expected<PublicSharePass, StoreError> GetPass(std::string_view key) {
    auto v = Get(key);
    if (!v) {
      return std::unexpected(v.error());
    }
    auto p = PublicSharePass::FromJson(*v);
    if (!p) {
      return std::unexpected(StoreError::Invalid(p.error()));
    }
    return std::move(*p);
  }
};

using AuthStorePtr = std::shared_ptr<AuthStore>;

}  // namespace orvalis
