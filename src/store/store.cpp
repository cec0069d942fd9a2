/*
 * Builds the application's Store at start. Redis is connected first. Then, only for the mysql
 * driver, a MySQL pool and an async pool are opened over one timeout-extended data source, and
 * every SQL repository is created on that single pool. Store::Transaction runs work inside the
 * pool's transaction when there is one, and runs it plainly when the Store has no database.
 */
#include "store/store.h"

#include "config/config.h"
#include "store/account_cache.h"
#include "store/sqlstore/activity_store.h"
#include "store/sqlstore/store_timeouts.h"
#include "store/sqlstore/file_store.h"
#include "store/sqlstore/image_store.h"
#include "store/sqlstore/notification_store.h"
#include "store/sqlstore/office_store.h"
#include "store/sqlstore/password_reset_store.h"
#include "store/sqlstore/projects_store.h"
#include "store/sqlstore/role_store.h"
#include "store/sqlstore/settings_store.h"
#include "store/sqlstore/share_store.h"
#include "store/sqlstore/storage_store.h"
#include "store/sqlstore/user_store.h"

namespace orvalis {

std::expected<void, StoreError> Store::Transaction(
    const std::function<std::expected<void, StoreError>()>& work) const {
  // An empty Store has no Db, so work runs without a transaction, and a later failure does not
  // roll back its earlier calls.
  if (!Db) return work();
  return Db->InTransaction(work);
}

std::expected<Store, std::string> NewNewStore(const ServerConfig& cfg, const StoreRetry& retry,
                                              std::string_view countersPrefix) {
  const auto redisOptions = redisstore::RedisOptionsFrom(cfg.RedisSettings);
  auto redis = redisstore::NewRedisClient(redisOptions, retry.Redis);
  if (!redis) {
    return std::unexpected(redis.error());
  }
  // An unset or other driver returns here with no error, after Redis has already been reached.
  if (cfg.SqlSettings.DriverName.value_or("") != "mysql") {
    return Store{};  // the Redis store is dropped too: nothing may use a half-built Store
  }
  // Both pools below connect with this one source, so they share its timeouts.
  const std::string source = sqlstore::WithStoreTimeouts(cfg.SqlSettings.DataSource.value_or(""));
  auto db = sqlstore::SetupConnection(source, false, retry.Sql);
  if (!db) {
    return std::unexpected(db.error());
  }
  // The session check's read of the account on the I/O threads: a few connections per loop.
  auto quick = platform::mysql::AsyncPool::Open(source, {.perLoop = 4});
  if (!quick) {
    return std::unexpected(quick.error());
  }
  Store s;
  // This must come before Auth takes *redis by move, because it reads the client through it.
  s.Counters =
      std::make_shared<redisstore::redisCounters>((*redis)->client, std::string(countersPrefix));
  s.Auth = std::move(*redis);
  s.Db = std::move(*db);
  // The SQL repositories, all on the one pool.
  s.Accounts = std::make_shared<AccountCache>();
  // The repository gets the async pool by move, and CachedUserStore wraps it while sharing
  // s.Accounts, so Store::User is the wrapper, not the repository.
  s.User = std::make_shared<CachedUserStore>(
      std::make_shared<sqlstore::userRepository>(s.Db, std::move(*quick)), s.Accounts);
  s.Roles = std::make_shared<sqlstore::roleRepository>(s.Db);
  s.File = std::make_shared<sqlstore::fileRepository>(s.Db);
  s.Storage = std::make_shared<sqlstore::storageRepository>(s.Db);
  s.Settings = std::make_shared<sqlstore::settingsRepository>(s.Db);
  s.Notifications = std::make_shared<sqlstore::notificationRepository>(s.Db);
  s.Share = std::make_shared<sqlstore::shareRepository>(s.Db);
  s.Activity = std::make_shared<sqlstore::activityRepository>(s.Db);
  s.PasswordReset = std::make_shared<sqlstore::passwordResetRepository>(s.Db);
  s.Projects = std::make_shared<sqlstore::projectsRepository>(s.Db);
  s.Office = std::make_shared<sqlstore::officeRepository>(s.Db);
  s.Images = std::make_shared<sqlstore::imageRepository>(s.Db);
  return s;
}

}  // namespace orvalis
