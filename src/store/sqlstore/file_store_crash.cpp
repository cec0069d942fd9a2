// What keeps the tree and the nodes whole when a process dies in the middle of an operation:
// the objects still to remove (pending_removals), the lock of a tree's shape and the claims.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "shared/ovlog/ovlog.h"
#include "store/sqlstore/file_store.h"
#include "store/sqlstore/file_store_detail.h"
#include "store/sqlstore/write_guards.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis::sqlstore {

using filedetail::Exec;
using filedetail::ForEachChunk;
using platform::mysql::Params;
using platform::mysql::Placeholders;

namespace {

// A claim is a row that every node of a cluster certifies: two takers write the same row, so
// only one of them commits. Its lease ends at a time of the database's clock, the same for
// every process; the holder renews it while it holds it, and a holder that died leaves it to
// be taken over once it has ended.
constexpr std::int64_t kClaimLeaseSeconds = 30;
constexpr auto kClaimRenewEvery = std::chrono::seconds(10);
constexpr auto kClaimPollFirst = std::chrono::milliseconds(20);
constexpr auto kClaimPollMost = std::chrono::milliseconds(250);

// Takes the claim when it is free, ended or already this holder's; whether it is held now.
std::expected<bool, StoreError> takeClaim(platform::mysql::Pool& db, const std::string& name,
                                          const std::string& holder) {
  bool taken = false;
  auto done = db.InTransaction([&]() -> std::expected<void, StoreError> {
    taken = false;
    auto rows = db.Query(
        "SELECT holder, expires > UNIX_TIMESTAMP() FROM store_claims WHERE name = ? FOR UPDATE",
        {name});
    if (!rows) return std::unexpected(rows.error());
    if (!rows->empty() && (*rows)[0].Text(0) != holder && (*rows)[0].Bool(1)) return {};
    auto written = db.Exec(
        "INSERT INTO store_claims (name, holder, expires) VALUES (?, ?, UNIX_TIMESTAMP() + ?) "
        "ON DUPLICATE KEY UPDATE holder = VALUES(holder), expires = VALUES(expires)",
        {name, holder, kClaimLeaseSeconds});
    if (!written) return std::unexpected(written.error());
    taken = true;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return taken;
}

// Held while alive: renews the lease on a thread of its own, and gives the claim up at the end.
class claimRow final : public StoreLock {
 public:
  claimRow(platform::mysql::PoolPtr db, std::string name, std::string holder)
      : db_(std::move(db)), name_(std::move(name)), holder_(std::move(holder)),
        renewer_([this](std::stop_token stop) { renewUntil(stop); }) {}
  ~claimRow() override {
    renewer_.request_stop();
    renewer_.join();
    if (auto r = db_->Exec("DELETE FROM store_claims WHERE name = ? AND holder = ?",
                           {name_, holder_});
        !r) {
      ovlog::Error("claim %s: %s", name_, r.error().detail);
    }
  }

 private:
  void renewUntil(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    for (;;) {
      wake.wait_for(lock, stop, kClaimRenewEvery, [] { return false; });
      if (stop.stop_requested()) return;
      auto r = db_->Exec(
          "UPDATE store_claims SET expires = UNIX_TIMESTAMP() + ? WHERE name = ? AND holder = ?",
          {kClaimLeaseSeconds, name_, holder_});
      if (!r) ovlog::Error("claim %s: cannot renew: %s", name_, r.error().detail);
    }
  }

  platform::mysql::PoolPtr db_;
  std::string name_;
  std::string holder_;
  std::jthread renewer_;  // last: started once the rest is in place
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
  const std::string roots =
      " WHERE type = ? AND storage IN (" + Placeholders(storages.size()) + ")";
  auto rows = Db->Query("SELECT id FROM file_cache" + roots + " ORDER BY id FOR UPDATE", params);
  if (!rows) return std::unexpected(rows.error());
  // A lock is this server's alone; the guards' write is what every node of a cluster compares.
  std::vector<std::string> guards;
  for (const std::string& storage : storages) guards.push_back(TreeGuard(storage));
  return RaiseGuards(*Db, std::move(guards));
}

std::expected<std::unique_ptr<StoreLock>, StoreError> fileRepository::TryLock(
    std::string_view name) {
  return Lock(name, std::chrono::seconds(0));
}

// Asked again after short pauses, longer each time up to a quarter of a second.
std::expected<std::unique_ptr<StoreLock>, StoreError> fileRepository::Lock(
    std::string_view name, std::chrono::seconds wait) {
  using Clock = std::chrono::steady_clock;
  if (name.empty() || name.size() > kLockNameMax) {
    return std::unexpected(StoreError::Invalid("lock name empty or too long"));
  }
  const std::string claim(name);
  const std::string holder = utils::NewID();
  const Clock::time_point until = Clock::now() + wait;
  std::chrono::milliseconds pause = kClaimPollFirst;
  for (;;) {
    auto taken = takeClaim(*Db, claim, holder);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::make_unique<claimRow>(Db, claim, holder);
    if (Clock::now() >= until) return std::unique_ptr<StoreLock>{};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, kClaimPollMost);
  }
}

}  // namespace orvalis::sqlstore
