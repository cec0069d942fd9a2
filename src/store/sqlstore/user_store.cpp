/*
 * Reads and writes user accounts in the users table. Every full read selects kColumns and maps the
 * row through scanUser, which fails on a timezone that is not a JSON object of texts. Most methods
 * run one synchronous statement on Db, while InsertUser writes the user and a clock preference and
 * deletes the user again if the preference fails. FindUserByIDWithoutBlocking instead queues
 * lookups per event-loop thread and answers them with batched asynchronous selects on Quick. The
 * MFA methods use conditional updates, so the affected-row count tells the caller whether a secret
 * or step was accepted.
 */
#include "store/sqlstore/user_store.h"

#include <algorithm>
#include <boost/json.hpp>
#include <iterator>
#include <memory>
#include <optional>

#include "platform/json/json_writer.h"
#include "platform/loop/loop.h"
#include "shared/ovlog/ovlog.h"
#include "store/sqlstore/write_guards.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {
namespace {

using platform::mysql::Params;
using platform::mysql::Row;

// Seventeen columns read by every full select. scanUser indexes them by position, so the order
// here and there must change together.
constexpr std::string_view kColumns =
    "id, email, role, password, storage, username, name, lastname, quota, photo, timezone, "
    "mfa_active, mfa_secret, created, deactivated_at, mfa_pending_secret, mfa_last_step";
// The columns of the original table, which an insert fills; the later ones take defaults.
constexpr std::string_view kInsertColumns =
    "id, email, role, password, storage, username, name, lastname, quota, photo, timezone, "
    "mfa_active, mfa_secret, created, deactivated_at";

// Timezone JSON given to every new account. It is an object whose values are all text, so
// decodeTimezone accepts it when the row is read back.
constexpr std::string_view kDefaultTimezone =
    R"({"automaticTimezone":"Europe/Helsinki","manualTimezone":"","useAutomaticTimezone":"true"})";

// The timezone column must be a JSON object of texts; anything else fails the read.
std::expected<std::map<std::string, std::string>, StoreError> decodeTimezone(const std::string& text) {
  // A parse failure and a value that is not an object give the same Invalid error: [] or "UTC"
  // fail, while {} gives an empty map.
  auto v = platform::json::ParseAll(text);
  if (!v || !v->is_object()) return std::unexpected(StoreError::Invalid("users.timezone is not a JSON object"));
  std::map<std::string, std::string> out;
  for (const auto& kv : v->get_object()) {
    if (!kv.value().is_string()) {
      return std::unexpected(StoreError::Invalid("users.timezone holds a value that is not text"));
    }
    out[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return out;
}

// Maps a kColumns row onto User. A bad timezone fails the whole row, and selectUsers then fails
// the whole call.
std::expected<User, StoreError> scanUser(const Row& r) {
  User u;
  u.ID = r.Text(0);
  u.Email = r.Text(1);
  u.Role = r.Text(2);
  u.Password = r.Text(3);
  u.Storage = r.Text(4);
  u.Username = r.Text(5);
  u.Name = r.Text(6);
  u.LastName = r.Text(7);
  u.Quota = r.Text(8);
  u.Photo = r.Text(9);
  auto tz = decodeTimezone(r.Text(10));
  if (!tz) return std::unexpected(tz.error());
  u.Timezone = std::move(*tz);
  u.MfaActive = r.Bool(11);
  u.MfaSecret = r.Text(12);
  u.Created = r.Int64(13);
  u.DeactivatedAt = r.Int64(14);
  u.MfaPendingSecret = r.Text(15);
  u.MfaLastStep = r.Int64(16);
  return u;
}

}  // namespace

// Shared select for full user reads. where is appended as given after WHERE, with its values bound
// from params; an empty where reads every user.
std::expected<std::vector<User>, StoreError> userRepository::selectUsers(std::string_view where,
                                                                         const Params& params) {
  std::string sql = "SELECT " + std::string(kColumns) + " FROM users";
  if (!where.empty()) sql += " WHERE " + std::string(where);
  auto rows = Db->Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<User> out;
  out.reserve(rows->size());
  // One unreadable row fails the whole list rather than being skipped.
  for (const Row& r : *rows) {
    auto u = scanUser(r);
    if (!u) return std::unexpected(u.error());
    out.push_back(std::move(*u));
  }
  return out;
}

// Toggles deactivation from the state the caller passes. A nonzero deactivatedAt reactivates by
// storing 0, and zero deactivates by storing the current time; the stored value is returned so the
// caller can show the new state.
std::expected<std::int64_t, StoreError> userRepository::DeactivateUser(std::string_view id,
                                                                       std::int64_t deactivatedAt) {
  const std::int64_t next = deactivatedAt != 0 ? 0 : utils::Now();
  auto r = Db->Exec("UPDATE users SET deactivated_at = ? WHERE id = ?", {next, id});
  if (!r) return std::unexpected(r.error());
  return next;
}

// Overwrites email, role, name, last name and quota in a single statement for the user with u.ID.
std::expected<void, StoreError> userRepository::EditUser(const UserPatch& u) {
  auto r = Db->Exec("UPDATE users SET email = ?, role = ?, name = ?, lastname = ?, quota = ? WHERE id = ?",
                    {u.Email, u.Role, u.Name, u.LastName, u.Quota, u.ID});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Sets mfa_active to status and leaves both secrets untouched.
std::expected<void, StoreError> userRepository::EnableMfa(const User& user, bool status) {
  auto r = Db->Exec("UPDATE users SET mfa_active = ? WHERE id = ?", {status, user.ID});
  if (!r) return std::unexpected(r.error());
  return {};
}

// No match is not an error: the result is a default-constructed User, so callers must tell absence
// from its fields.
std::expected<User, StoreError> userRepository::FindByEmail(std::string_view email) {
  auto users = selectUsers("email = ?", {email});
  if (!users) return std::unexpected(users.error());
  if (users->empty()) return User{};
  return std::move(users->back());  // with several rows the last one read wins
}

// Absence is an empty optional; with several rows the first one read is returned.
std::expected<std::optional<User>, StoreError> userRepository::FindUserByID(std::string_view id) {
  auto users = selectUsers("id = ?", {id});
  if (!users) return std::unexpected(users.error());
  if (users->empty()) return std::optional<User>();
  return std::optional<User>(std::move(users->front()));
}

namespace {

// The I/O threads' lookups of accounts by ID (every session check makes one), batched per loop:
// while fewer than kLookupsAtOnce selects of the loop are out, a lookup goes at once; those that
// come meanwhile wait and go together, as one select of all their IDs, when one comes back. So
// many sessions checked at once cost the database a statement per batch, not one each, and a
// lone request waits for nothing more than its own select. Every lookup here reads the row as
// it is when its select runs; the store above it keeps what they read (store/account_cache.h).
constexpr std::size_t kLookupsAtOnce = 2;
// Most IDs in one batched select; any further waiting lookups stay queued for a later send.
constexpr std::size_t kMostIdsPerLookup = 32;

// A queued lookup: the ID and the callback that answerLookups calls with the row, no row, or an
// error.
struct WaitingLookup {
  std::string id;
  UserStore::FoundUser found;
};

// Per-loop queue and count, held by shared pointer so each in-flight callback keeps it alive.
struct LoopLookups {
  std::vector<WaitingLookup> waiting;
  std::size_t out = 0;  // selects sent, not answered yet
};

// "id IN (...)" with the IDs, each once, padded to a power of two with the last, so that the
// loop's connections keep a handful of prepared statements rather than one per batch size.
std::pair<std::string, Params> selectByIds(const std::vector<WaitingLookup>& batch) {
  // Repeated IDs are dropped with a linear search, which stays cheap at kMostIdsPerLookup entries.
  std::vector<std::string_view> ids;
  for (const auto& w : batch) {
    if (std::find(ids.begin(), ids.end(), w.id) == ids.end()) ids.push_back(w.id);
  }
  // Smallest power of two at least the distinct count. For example, five IDs give eight slots with
  // the fifth ID repeated three times, and one ID gives a plain "= ?". The batch is never empty,
  // so ids.back() always exists.
  std::size_t slots = 1;
  while (slots < ids.size()) slots *= 2;
  Params params(ids.begin(), ids.end());
  while (params.size() < slots) params.emplace_back(ids.back());
  std::string sql = "SELECT " + std::string(kColumns) + " FROM users WHERE id ";
  sql += slots == 1 ? "= ?" : "IN (" + platform::mysql::Placeholders(slots) + ")";
  return {std::move(sql), std::move(params)};
}

// Each waiting lookup gets the row of its ID (the first one read) or none; a failed select, or a
// row that cannot be read (whose ID is then unknown), fails the lookups it may concern.
void answerLookups(std::vector<WaitingLookup>& batch,
                   const std::expected<platform::mysql::Rows, StoreError>& rows) {
  // A failed select fails every lookup in the batch with the same error.
  if (!rows) {
    for (auto& w : batch) w.found(std::unexpected(rows.error()));
    return;
  }
  std::vector<User> users;
  std::optional<StoreError> unreadable;
  for (const auto& row : *rows) {
    auto user = scanUser(row);
    if (user) {
      users.push_back(std::move(*user));
    } else if (!unreadable) {
      unreadable = user.error();
    }
  }
  for (auto& w : batch) {
    // Linear search for each lookup; two lookups for the same ID each get their own copy of the
    // row.
    const auto it =
        std::find_if(users.begin(), users.end(), [&](const User& u) { return u.ID == w.id; });
    if (it != users.end()) {
      w.found(std::optional<User>(*it));
    } else if (unreadable) {
      w.found(std::unexpected(*unreadable));
    } else {
      w.found(std::optional<User>());
    }
  }
}

// Takes up to kMostIdsPerLookup waiting lookups off the front of the queue, in arrival order, and
// sends one select for them.
void sendLookups(const platform::mysql::AsyncPoolPtr& pool, std::shared_ptr<LoopLookups> loop) {
  std::vector<WaitingLookup> batch;
  const std::size_t n = std::min(loop->waiting.size(), kMostIdsPerLookup);
  std::move(loop->waiting.begin(), loop->waiting.begin() + static_cast<std::ptrdiff_t>(n),
            std::back_inserter(batch));
  loop->waiting.erase(loop->waiting.begin(),
                      loop->waiting.begin() + static_cast<std::ptrdiff_t>(n));
  auto [sql, params] = selectByIds(batch);
  // Counted before Query, so a callback that runs at once, as it does off a loop thread,
  // decrements a count that already includes it.
  ++loop->out;
  pool->Query(std::move(sql), std::move(params),
              [pool, loop, batch = std::move(batch)](
                  std::expected<platform::mysql::Rows, StoreError> rows) mutable {
                // The slot is freed before answering, so callbacks that queue new lookups during
                // answerLookups can send them at once.
                --loop->out;
                answerLookups(batch, rows);
                // At most one follow-up batch per answer, and only while the count stays below
                // kLookupsAtOnce. For example, with 40 waiting, 32 go now and the other 8 wait for
                // a later answer.
                if (!loop->waiting.empty() && loop->out < kLookupsAtOnce) sendLookups(pool, loop);
              });
}

}  // namespace

// Draws a fresh loop-local storage key; FindUserByIDWithoutBlocking finds its LoopLookups through
// lookupsKey_.
std::uint64_t userRepository::newLookupsKey() { return platform::loop::NewKey(); }

void userRepository::FindUserByIDWithoutBlocking(std::string_view id, FoundUser found) {
  // Without the asynchronous pool, the base class handles the lookup.
  if (!Quick) return UserStore::FindUserByIDWithoutBlocking(id, std::move(found));
  auto loop = platform::loop::Local<LoopLookups>(lookupsKey_,
                                                 [] { return std::make_shared<LoopLookups>(); });
  if (!loop) {  // off a loop thread: the pool answers at once that it cannot read
    loop = std::make_shared<LoopLookups>();
  }
  // The lookup is always queued first. It is sent now only if fewer than kLookupsAtOnce selects
  // are out; otherwise it rides in the batch sent when one of them returns.
  loop->waiting.push_back({std::string(id), std::move(found)});
  if (loop->out < kLookupsAtOnce) sendLookups(Quick, std::move(loop));
}

// Empty input returns an empty list without a query, since IN () is not valid SQL.
std::expected<std::vector<User>, StoreError> userRepository::FindUsers(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<User>{};
  Params params(ids.begin(), ids.end());
  return selectUsers("id IN (" + platform::mysql::Placeholders(ids.size()) + ")", params);
}

// Users the file is shared with under share_type 1. Only eight columns are read, so role, quota,
// timezone and the MFA fields stay at their defaults; DISTINCT folds repeated shares to the same
// user into one.
std::expected<std::vector<User>, StoreError> userRepository::GetSharedUsers(std::string_view fileID) {
  auto rows = Db->Query(
      "SELECT DISTINCT users.id, users.email, users.password, users.storage, users.username, "
      "users.name, users.lastname, users.photo FROM users, file_share "
      "WHERE file_share.file_id = ? AND file_share.share_type = ? AND users.id = file_share.share_with",
      {fileID, 1});
  if (!rows) return std::unexpected(rows.error());
  std::vector<User> out;
  for (const Row& r : *rows) {
    User u;
    u.ID = r.Text(0);
    u.Email = r.Text(1);
    u.Password = r.Text(2);
    u.Storage = r.Text(3);
    u.Username = r.Text(4);
    u.Name = r.Text(5);
    u.LastName = r.Text(6);
    u.Photo = r.Text(7);
    out.push_back(std::move(u));
  }
  return out;
}

// One entry per user share of the file with its permissions and expiration; Owner is set when the
// user shared with is the file's owner.
std::expected<std::vector<SharedUsers>, StoreError> userRepository::GetSharedUsersForFile(
    const File& file) {
  auto rows = Db->Query(
      "SELECT users.id, users.name, users.lastname, users.email, users.photo, "
      "file_share.expiration, file_share.allow_reshare, file_share.allow_edit, "
      "file_share.allow_edit_meta FROM users JOIN file_share ON file_share.share_with = users.id "
      "WHERE file_share.file_id = ? AND file_share.share_type = ?",
      {file.ID, SHARE_TYPE_USER});
  if (!rows) return std::unexpected(rows.error());
  std::vector<SharedUsers> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    SharedUsers s;
    s.ID = r.Text(0);
    s.Name = r.Text(1);
    s.LastName = r.Text(2);
    s.Email = r.Text(3);
    s.Photo = r.Text(4);
    s.Expiration = r.Text(5);
    s.AllowReShare = r.Bool(6);
    s.AllowEdit = r.Bool(7);
    s.AllowEditMeta = r.Bool(8);
    s.Owner = s.ID == file.Owner;
    out.push_back(std::move(s));
  }
  return out;
}

// Every user, through an empty WHERE.
std::expected<std::vector<User>, StoreError> userRepository::GetUsers() { return selectUsers("", {}); }

// Creates an account with a new ID and creation time. The username doubles as the storage name,
// photo and MFA secret start empty, MFA is off, deactivated_at is 0 and the timezone is the
// default.
std::expected<User, StoreError> userRepository::InsertUser(const NewUser& in) {
  const std::string id = utils::NewID();
  const std::int64_t created = utils::Now();
  // Built once as a function-local static, with fifteen placeholders for the fifteen
  // kInsertColumns.
  static const std::string sql = "INSERT INTO users (" + std::string(kInsertColumns) +
                                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  auto r = Db->Exec(sql,
                    {id, in.Email, in.Role, in.Password, in.Username, in.Username, in.Name,
                     in.LastName, in.Quota, "", kDefaultTimezone, false, "", created, 0});
  if (!r) return std::unexpected(r.error());
  auto p = Db->Exec("INSERT INTO preferences (user_id, category, name, value) VALUES (?, ?, ?, ?)",
                    {id, "display_settings", "clock_display", in.ClockDisplay});
  if (!p) {
    // No half-made account: without its preference row the user row goes again.
    if (auto undo = Db->Exec("DELETE FROM users WHERE id = ?", {id}); !undo) {
      // A failed undo is only logged; the caller still gets the preference error, not the undo's.
      ovlog::Error("could not remove the incomplete account %s: %s", id, undo.error().detail);
    }
    return std::unexpected(p.error());
  }
  // The result is built from the input and the generated values rather than read back from the
  // row.
  User u;
  u.ID = id;
  u.Email = in.Email;
  u.Role = in.Role;
  u.Password = in.Password;
  u.Storage = in.Username;
  u.Username = in.Username;
  u.Name = in.Name;
  u.LastName = in.LastName;
  u.Quota = in.Quota;
  u.Photo = in.Photo;
  u.DeactivatedAt = in.DeactivatedAt;
  return u;
}

// Storage name of a user. No row gives empty text, and with several rows the last one read wins.
std::expected<std::string, StoreError> userRepository::Storage(std::string_view id) {
  auto rows = Db->Query("SELECT storage FROM users WHERE id = ?", {id});
  if (!rows) return std::unexpected(rows.error());
  std::string storage;
  for (const Row& r : *rows) storage = r.Text(0);
  return storage;
}

std::expected<bool, StoreError> userRepository::UpdateEmail(std::string_view id, std::string_view email) {
  auto r = Db->Exec("UPDATE users SET email = ? WHERE id = ?", {email, id});
  if (!r) return std::unexpected(r.error());
  // true only means the statement ran; the affected-row count is not checked.
  return true;
}

std::expected<void, StoreError> userRepository::UpdateMfaSecret(const User& user, std::string_view secret) {
  // Overwrites the active secret directly, without the pending-secret step.
  auto r = Db->Exec("UPDATE users SET mfa_secret = ? WHERE id = ?", {secret, user.ID});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Locks the active users of a role with FOR UPDATE and returns their IDs; the locks hold until the
// enclosing transaction ends.
std::expected<std::vector<std::string>, StoreError> userRepository::LockActiveWithRole(
    std::string_view role) {
  auto rows = Db->Query(
      "SELECT id FROM users WHERE role = ? AND deactivated_at = 0 FOR UPDATE", {role});
  if (!rows) return std::unexpected(rows.error());
  // Two changes of two holders write two rows: the guard is the row they both write.
  if (auto raised = RaiseGuards(*Db, {RoleGuard(std::string(role))}); !raised) {
    return std::unexpected(raised.error());
  }
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const Row& r : *rows) ids.push_back(r.Text(0));
  return ids;
}

std::expected<void, StoreError> userRepository::UpdateMfaPendingSecret(const User& user,
                                                                       std::string_view secret) {
  // Replaces any earlier pending secret. It takes effect only through ConfirmMfaPendingSecret.
  auto r = Db->Exec("UPDATE users SET mfa_pending_secret = ? WHERE id = ?", {secret, user.ID});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Promotes the pending secret only if it equals pending and is not empty, and clears it in the
// same statement. The result is true only when one row changed, so a stale or repeated confirm
// returns false.
std::expected<bool, StoreError> userRepository::ConfirmMfaPendingSecret(const User& user,
                                                                        std::string_view pending) {
  auto r = Db->Exec(
      "UPDATE users SET mfa_secret = mfa_pending_secret, mfa_pending_secret = '' "
      "WHERE id = ? AND mfa_pending_secret = ? AND mfa_pending_secret <> ''",
      {user.ID, pending});
  if (!r) return std::unexpected(r.error());
  return r->affected == 1;
}

// Records a used MFA time step only if it is newer than the stored one. For example, with 10
// stored, step 10 returns false and step 11 returns true and is stored, so a code cannot be
// accepted twice within its step.
std::expected<bool, StoreError> userRepository::UseMfaStep(const User& user, std::int64_t step) {
  auto r = Db->Exec("UPDATE users SET mfa_last_step = ? WHERE id = ? AND mfa_last_step < ?",
                    {step, user.ID, step});
  if (!r) return std::unexpected(r.error());
  return r->affected == 1;
}

std::expected<bool, StoreError> userRepository::UpdateName(std::string_view id, std::string_view name,
                                                           std::string_view lastname) {
  auto r = Db->Exec("UPDATE users SET name = ?, lastname = ? WHERE id = ?", {name, lastname, id});
  if (!r) return std::unexpected(r.error());
  return true;
}

std::expected<bool, StoreError> userRepository::UpdatePassword(std::string_view id,
                                                               std::string_view password) {
  auto r = Db->Exec("UPDATE users SET password = ? WHERE id = ?", {password, id});
  if (!r) return std::unexpected(r.error());
  return true;
}

// Returns the photo name that was just stored.
std::expected<std::string, StoreError> userRepository::UpdatePhoto(std::string_view id,
                                                                   std::string_view name) {
  auto r = Db->Exec("UPDATE users SET photo = ? WHERE id = ?", {name, id});
  if (!r) return std::unexpected(r.error());
  return std::string(name);
}

// timezoneJson is stored as given. A text that is not an object of texts makes later full reads of
// this user fail in scanUser.
std::expected<bool, StoreError> userRepository::UpdateTimezone(std::string_view id,
                                                               std::string_view timezoneJson) {
  auto r = Db->Exec("UPDATE users SET timezone = ? WHERE id = ?", {timezoneJson, id});
  if (!r) return std::unexpected(r.error());
  return true;
}

}  // namespace orvalis::sqlstore
