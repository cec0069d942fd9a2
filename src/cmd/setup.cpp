/*
 * Fills the shared cmdConfig with a new configuration load and a new App. Only when the SQL driver
 * is mysql does it also open a pool, and a failed open is fatal.
 */
#include "cmd/setup.h"

#include "platform/mysql/pool.h"
#include "shared/ovlog/stdlog.h"

namespace orvalis::cmd {

Cmd cmdConfig;

void SetupCmd() {
  cmdConfig.ConfigStore = NewConfig();
  cmdConfig.App = NewApp();
  const ServerConfig& cfg = *cmdConfig.ConfigStore->Config;
  if (cfg.SqlSettings.DriverName.value_or("") == "mysql") {
    auto db = platform::mysql::Pool::Open(cfg.SqlSettings.DataSource.value_or(""));
    if (!db) stdlog::Fatal(db.error());
    cmdConfig.Db = std::move(*db);
  }
}

}  // namespace orvalis::cmd
