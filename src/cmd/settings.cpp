/*
 * Registers "settings email", which saves an SMTP server from four required flags. The options
 * write into a shared Flags object that the callback reads once parsing is done. The callback
 * loads the shared context, sets TLS and SMTP authentication on, and exits with status 1 when the
 * update fails.
 */
#include "app/settings.h"
#include "cmd/commands.h"
#include "cmd/setup.h"
#include "shared/ovlog/ovlog.h"

namespace orvalis::cmd {

void AddSettingsCmd(CLI::App& root) {
  auto* settings = root.add_subcommand("settings", "Settings management");
  PrintHelpWhenBare(*settings);
  auto* email = settings->add_subcommand("email", "Add email server");
  email->footer(
      "Example:\n  settings email --username user@example.com --password secret "
      "--server server_url --port 465");
  struct Flags {
    std::string username, password, server, port;
  };
  auto flags = std::make_shared<Flags>();
  email->add_option("--username", flags->username, "email or username")->required();
  email->add_option("--password", flags->password, "password")->required();
  email->add_option("--server", flags->server, "server address")->required();
  email->add_option("--port", flags->port, "server port")->required();
  email->callback([flags] {  // addEmail
    // Fills cmdConfig, whose App is dereferenced below.
    SetupCmd();
    EmailSettings s;
    s.SMTPUsername = flags->username;
    s.SMTPPassword = flags->password;
    s.SMTPServer = flags->server;
    s.SMTPPort = flags->port;
    s.ConnectionSecurity = "TLS";
    s.EnableSMTPAuth = true;
    if (auto err = UpdateEmailServer(*cmdConfig.App, s)) {
      ovlog::Error("failed to add email server: %s", err->Message);
      std::exit(1);
    }
  });
}

}  // namespace orvalis::cmd
