// Applying the schema migrations of ./migrations.
#include <unistd.h>

#include <filesystem>

#include "cmd/commands.h"
#include "config/config.h"
#include "interfaces/logger/logger.h"
#include "platform/migrate/migrate.h"
#include "shared/ovlog/stdlog.h"
#include "store/sqlstore/connection.h"

namespace orvalis::cmd {

std::optional<std::string> migrateUp() {
  auto log = logger::NewLogger();
  ConfigStore store = NewConfig();
  std::string workDir;
  std::error_code ec;
  // On failure current_path returns an empty path, so workDir stays empty and the migrations path
  // below becomes the relative "migrations".
  workDir = std::filesystem::current_path(ec).string();
  if (ec) stdlog::Println("Error getting working dir: " + ec.message());

  const ServerConfig& cfg = *store.Config;
  // Only the mysql driver has migrations here; any other driver returns none, the same as success.
  if (cfg.SqlSettings.DriverName.value_or("") != "mysql") return std::nullopt;

  auto db = sqlstore::SetupConnection(cfg.SqlSettings.DataSource.value_or(""), true);
  if (!db) {
    log->Error(db.error());
    return db.error();
  }
  platform::migrate::Runner runner(*db);
  // The version is read before Up so that the log line afterwards can tell whether anything
  // changed.
  auto before = runner.Version();
  if (!before) {
    log->Error(before.error());
    return before.error();
  }
  auto result = runner.Up(std::filesystem::path(workDir) / "migrations");
  if (!result) {
    log->Error(result.error());
    return result.error();
  }
  // Logged when the version rose or the schema was dirty before; for example, 12 to 14 logs it,
  // while an up-to-date clean schema logs nothing.
  if (result->To > before->Version || before->Dirty) log->Info("%s", "database version updated");
  return std::nullopt;
}

// Uses the same connection setup as migrateUp, but Check only compares the schema with
// ./migrations without applying anything; each failure comes back as its text.
std::optional<std::string> schemaNotReady() {
  ConfigStore store = NewConfig();
  const ServerConfig& cfg = *store.Config;
  if (cfg.SqlSettings.DriverName.value_or("") != "mysql") return std::nullopt;
  auto db = sqlstore::SetupConnection(cfg.SqlSettings.DataSource.value_or(""), true);
  if (!db) return db.error();
  std::error_code ec;
  const auto dir = std::filesystem::current_path(ec) / "migrations";
  auto ready = platform::migrate::Runner(*db).Check(dir);
  if (!ready) return ready.error();
  return std::nullopt;
}

void AddMigrateCmd(CLI::App& root) {
  auto* migrate = root.add_subcommand("migrate", "migration management");
  PrintHelpWhenBare(*migrate);
  auto* up = migrate->add_subcommand("up", "migrate up");
  up->footer("Example:\n  migrate up");
  // migrateNew: a failed migration is a failed command (start-up, by contrast, goes on).
  up->callback([] {
    // Any error text makes the command exit with 1.
    if (migrateUp()) std::exit(1);
  });
}

}  // namespace orvalis::cmd
