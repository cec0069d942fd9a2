#include "api/api.h"
#include "cmd/commands.h"
#include "cmd/setup.h"
#include "shared/ovlog/stdlog.h"

namespace orvalis::cmd {
namespace {

struct StartFlags {
  std::string port, cert, key;
  AppLimits limits;
};

void startServer(const StartFlags& flags) {
  SetupCmd();
  App& app = *cmdConfig.App;
  app.Limits = flags.limits;
  // The address is used as given: ":" and the port, from the flag or the configuration.
  std::string address = ":" + flags.port;
  if (flags.port.empty()) {
    address = ":" + cmdConfig.ConfigStore->Config->ServerSettings.Port.value_or("3000");
  }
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

// The sign-in, thumbnail and share limits, each defaulting to AppLimits' own value.
void addLimitFlags(CLI::App& c, AppLimits& l) {
  c.add_option("--password-threads", l.PasswordThreads,
               "bcrypt workers for sign-in (0: one per core)");
  c.add_option("--password-queue", l.PasswordQueue,
               "Sign-ins that may wait for a bcrypt worker (0: twice the workers)");
  c.add_option("--login-failures-per-address", l.LoginFailuresPerAddress,
               "Failed sign-ins to one address before it is locked")
      ->check(CLI::PositiveNumber);
  c.add_option("--login-failures-per-client", l.LoginFailuresPerClient,
               "Failed sign-ins from one client address before it is locked")
      ->check(CLI::PositiveNumber);
  c.add_option("--login-failure-window", l.LoginFailureWindowSeconds,
               "Seconds after which a failed sign-in is forgotten")
      ->check(CLI::PositiveNumber);
  c.add_option("--login-lockout", l.LoginLockoutSeconds,
               "Seconds a locked address or client is refused")
      ->check(CLI::PositiveNumber);
  c.add_option("--thumbnail-jobs", l.ThumbnailJobs, "Thumbnails made at the same time")
      ->check(CLI::PositiveNumber);
  c.add_option("--thumbnail-max-decoded-bytes", l.ThumbnailMaxDecodedBytes,
               "Pictures larger than this decoded get no thumbnail")
      ->check(CLI::PositiveNumber);
  c.add_option("--share-max-users", l.ShareMaxUsers, "Distinct recipients of one share request")
      ->check(CLI::PositiveNumber);
}

}  // namespace

void AddStartCmd(CLI::App& root) {
  auto* c = root.add_subcommand("start", "Starts orvalis server");
  auto flags = std::make_shared<StartFlags>();
  c->add_option("--port", flags->port, "Port number");
  c->add_option("--cert", flags->cert, "Path to certificate");
  c->add_option("--key", flags->key, "Required if cert flag is set. Path to key");
  addLimitFlags(*c, flags->limits);
  c->callback([flags] { startServer(*flags); });
}

}  // namespace orvalis::cmd
