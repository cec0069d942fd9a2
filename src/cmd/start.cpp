#include "api/api.h"
#include "cmd/commands.h"
#include "cmd/setup.h"
#include "shared/ovlog/ovlog.h"
#include "shared/ovlog/stdlog.h"

namespace orvalis::cmd {
namespace {

struct StartFlags {
  std::string port, cert, key;
};

void startServer(const StartFlags& flags) {
  SetupCmd();
  App& app = *cmdConfig.App;
  // The address is used as given: ":" and the port, from the flag or the configuration.
  std::string address = ":" + flags.port;
  if (flags.port.empty()) {
    address = ":" + cmdConfig.ConfigStore->Config->ServerSettings.Port.value_or("3000");
  }
  app.Server.Options.onError = [](std::string_view line) { ovlog::Error("%s", line); };
  InitAPI(app);
  migrateUp();
  app.doRolePermissionsMigration();
  app.Logger->Info("Server listening on port %s", address);
  std::string err;
  if (!flags.cert.empty() && !flags.key.empty()) {
    err = app.Server.StartTLS(address, flags.cert, flags.key);
  } else {
    err = app.Server.Start(address);
  }
  stdlog::Fatal(err);
}

}  // namespace

void AddStartCmd(CLI::App& root) {
  auto* c = root.add_subcommand("start", "Starts orvalis server");
  auto flags = std::make_shared<StartFlags>();
  c->add_option("--port", flags->port, "Port number");
  c->add_option("--cert", flags->cert, "Path to certificate");
  c->add_option("--key", flags->key, "Required if cert flag is set. Path to key");
  c->callback([flags] { startServer(*flags); });
}

}  // namespace orvalis::cmd
