// What keeps the tree and the nodes whole when a process dies in the middle of an operation:
// the objects still to remove (pending_removals), the lock of a tree's shape and named locks.
#include <algorithm>
#include <chrono>

#include "shared/ovlog/ovlog.h"
#include "store/sqlstore/file_store.h"
#include "store/sqlstore/file_store_detail.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {

using filedetail::Exec;
using filedetail::ForEachChunk;
using platform::mysql::Params;
using platform::mysql::Placeholders;

namespace {

// Lock names belong to the database server, not to a database: marked with the database's own,
// two installations (or test runs) on one server never wait on each other's locks.
constexpr const char* kTakeLock = "SELECT GET_LOCK(CONCAT(?, '@', CRC32(DATABASE())), ?)";
constexpr const char* kReleaseLock = "SELECT RELEASE_LOCK(CONCAT(?, '@', CRC32(DATABASE())))";

// The named lock lives as long as its session: released on destruction, or by the server when
// the connection (or the process) dies.
class sessionLock final : public StoreLock {
 public:
  sessionLock(platform::mysql::Session session, std::string name)
      : session_(std::move(session)), name_(std::move(name)) {}
  ~sessionLock() override {
    if (auto r = session_.Query(kReleaseLock, {name_}); !r) {
      ovlog::Error("%s", r.error().detail);
    }
  }

 private:
  platform::mysql::Session session_;
  std::string name_;
};

std::expected<std::vector<PendingRemoval>, StoreError> queryRemovals(platform::mysql::Pool& db,
                                                                    const std::string& where,
                                                                    const Params& params) {
  auto rows = db.Query(
      "SELECT id, storage, object_key, file_id, item_id, settled, created FROM pending_removals " +
          where,
      params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<PendingRemoval> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(
        {r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Bool(5), r.Int64(6)});
  }
  return out;
}

}  // namespace

std::expected<void, StoreError> fileRepository::AddPendingRemovals(
    const std::vector<PendingRemoval>& objects) {
  constexpr std::size_t kRows = filedetail::kIdChunk / 7;
  const std::int64_t now = utils::Now();
  for (std::size_t at = 0; at < objects.size(); at += kRows) {
    const std::size_t n = std::min(kRows, objects.size() - at);
    std::string sql =
        "INSERT INTO pending_removals(id, storage, object_key, file_id, item_id, settled, "
        "created) VALUES ";
    Params params;
    for (std::size_t i = 0; i < n; ++i) {
      const PendingRemoval& o = objects[at + i];
      sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
      params.insert(params.end(),
                    {utils::NewID(), o.Storage, o.Key, o.FileID, o.ItemID, o.Settled, now});
    }
    if (auto r = Exec(*Db, sql, params); !r) return r;
  }
  return {};
}

std::expected<std::vector<PendingRemoval>, StoreError> fileRepository::GetPendingRemovals(
    std::int64_t before) {
  return queryRemovals(*Db, "WHERE settled = 1 OR created < ? ORDER BY created", {before});
}

std::expected<std::vector<PendingRemoval>, StoreError> fileRepository::GetSettledRemovals(
    const std::vector<std::string>& itemIDs) {
  std::vector<PendingRemoval> out;
  auto read = ForEachChunk(itemIDs, [&](std::span<const std::string> chunk)
                                        -> std::expected<void, StoreError> {
    auto rows = queryRemovals(
        *Db, "WHERE settled = 1 AND item_id IN (" + Placeholders(chunk.size()) + ")",
        Params(chunk.begin(), chunk.end()));
    if (!rows) return std::unexpected(rows.error());
    out.insert(out.end(), std::make_move_iterator(rows->begin()),
               std::make_move_iterator(rows->end()));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<void, StoreError> fileRepository::DeletePendingRemovals(
    const std::vector<std::string>& ids) {
  return ForEachChunk(ids, [&](std::span<const std::string> chunk) {
    return Exec(*Db,
                "DELETE FROM pending_removals WHERE id IN (" + Placeholders(chunk.size()) + ")",
                Params(chunk.begin(), chunk.end()));
  });
}

std::expected<void, StoreError> fileRepository::DeletePendingRemovalsOf(
    std::string_view storage, const std::vector<std::string>& keys) {
  return ForEachChunk(keys, [&](std::span<const std::string> chunk) {
    Params params{storage};
    params.insert(params.end(), chunk.begin(), chunk.end());
    return Exec(*Db,
                "DELETE FROM pending_removals WHERE storage = ? AND object_key IN (" +
                    Placeholders(chunk.size()) + ")",
                params);
  });
}

std::expected<void, StoreError> fileRepository::LockTrees(
    const std::vector<std::string>& storages) {
  if (storages.empty()) return {};
  // One statement locks the roots in index order, so two operations never wait on each other
  // crosswise.
  Params params{kDriveType};
  params.insert(params.end(), storages.begin(), storages.end());
  auto rows = Db->Query("SELECT id FROM file_cache WHERE type = ? AND storage IN (" +
                            Placeholders(storages.size()) + ") ORDER BY id FOR UPDATE",
                        params);
  if (!rows) return std::unexpected(rows.error());
  return {};
}

std::expected<std::unique_ptr<StoreLock>, StoreError> fileRepository::TryLock(
    std::string_view name) {
  return Lock(name, std::chrono::seconds(0));
}

// Asked in slices of a second at most, so that a long wait never outlasts the read time-out of
// the data source.
std::expected<std::unique_ptr<StoreLock>, StoreError> fileRepository::Lock(
    std::string_view name, std::chrono::seconds wait) {
  using Clock = std::chrono::steady_clock;
  if (name.empty() || name.size() > kLockNameMax) {
    return std::unexpected(StoreError::Invalid("lock name empty or too long"));
  }
  auto session = Locks->Acquire();
  if (!session) return std::unexpected(session.error());
  const Clock::time_point until = Clock::now() + wait;
  for (;;) {
    const std::int64_t slice = Clock::now() < until ? 1 : 0;
    auto got = session->QueryOne(kTakeLock, {name, slice});
    if (!got) return std::unexpected(got.error());
    if (!got->IsNull(0) && got->Int64(0) == 1) {
      return std::make_unique<sessionLock>(std::move(*session), std::string(name));
    }
    if (Clock::now() >= until) return std::unique_ptr<StoreLock>{};
  }
}

}  // namespace orvalis::sqlstore
