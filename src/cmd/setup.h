// The context the commands share: the configuration, the application object and, for the
// storage-node commands, a database handle.
#pragma once

#include <memory>
#include <optional>

#include "app/app.h"
#include "config/config.h"

namespace platform::mysql {
class Pool;
}

namespace orvalis::cmd {

struct Cmd {
  std::optional<orvalis::ConfigStore> ConfigStore;  // a load of its own; the App holds another
  AppPtr App;
  std::shared_ptr<platform::mysql::Pool> Db;  // set when DriverName is "mysql"
};

extern Cmd cmdConfig;

// Loads the configuration, builds the App and opens the database handle (parse only).
void SetupCmd();

}  // namespace orvalis::cmd
