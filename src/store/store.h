// The Store: one interface per area, built once at start by NewNewStore. A store built without
// MySQL holds empty pointers; callers go through App, which answers such a request with an
// AppError.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/redisstore/counter_store.h"
#include "store/redisstore/redis_store.h"
#include "store/sqlstore/connection.h"

namespace orvalis {

struct ServerConfig;

class AuthStore;  // sessions and link passes in Redis
class FileStore;
class ActivityStore;
class OfficeStore;
class SettingsStore;
class ShareStore;
class UserStore;
class RoleStore;
class NotificationStore;
class PasswordResetStore;
class ProjectsStore;
class StorageStore;
class ImageStore;  // brand images and account photos
class AccountCache;

struct Store {
  std::shared_ptr<FileStore> File;
  std::shared_ptr<AuthStore> Auth;
  // Over the same Redis client as Auth; empty where Auth is.
  std::shared_ptr<CounterStore> Counters;
  std::shared_ptr<ActivityStore> Activity;
  std::shared_ptr<OfficeStore> Office;
  std::shared_ptr<SettingsStore> Settings;
  std::shared_ptr<ShareStore> Share;
  std::shared_ptr<UserStore> User;
  // The accounts User keeps for the session check; told of changes made by other processes.
  std::shared_ptr<AccountCache> Accounts;
  std::shared_ptr<RoleStore> Roles;
  std::shared_ptr<NotificationStore> Notifications;
  std::shared_ptr<PasswordResetStore> PasswordReset;
  std::shared_ptr<ProjectsStore> Projects;
  std::shared_ptr<StorageStore> Storage;
  std::shared_ptr<ImageStore> Images;
  // The MySQL pool every SQL repository shares; empty without MySQL.
  std::shared_ptr<platform::mysql::Pool> Db;

  // Runs `work` as one transaction: the SQL store calls it makes on this thread change the
  // records together or not at all (a failure rolls every one of them back). Without MySQL it
  // only runs `work`.
  std::expected<void, StoreError> Transaction(
      const std::function<std::expected<void, StoreError>()>& work) const;
};

// How long start-up waits for each server; tests shorten it, the product never does.
struct StoreRetry {
  redisstore::RedisRetry Redis;
  sqlstore::ConnectRetry Sql;
};

// Connects to Redis, then (only when SqlSettings.DriverName is exactly "mysql") to MySQL, with
// the start-up retries; exit 102 when one stays unreachable. With another driver the Store is
// empty, Redis included, and there is no error. The error text (safe to log) when the store
// cannot be built otherwise, e.g. a data source that does not parse. The shared counts live
// under `countersPrefix`: the processes that serve one installation share it.
std::expected<Store, std::string> NewNewStore(const ServerConfig& cfg,
                                              const StoreRetry& retry = {},
                                              std::string_view countersPrefix = redisstore::kCountersPrefix);

}  // namespace orvalis
