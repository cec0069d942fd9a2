/*
 * Registers the "config" command, which calls NewConfig when run.
 */
#include "cmd/commands.h"
#include "config/config.h"

namespace orvalis::cmd {

void AddConfigCmd(CLI::App& root) {
  auto* c = root.add_subcommand("config", "Generates configuration for orvalis server");
  c->callback([] { NewConfig(); });  // generateConfig
}

}  // namespace orvalis::cmd
