// Outgoing mail: the settings of one send, the fixed header block in front of every HTML mail,
// the send itself and the connection test of the e-mail settings page. Nothing is queued or
// retried here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis::ovmail {

struct SMTPConfig {
  std::string ConnectionSecurity;  // carried, not consulted: the connection is always implicit TLS
  std::string Hostname;            // not used
  std::string ServerName;          // not used
  std::string Server;              // host name or address of the SMTP server
  std::string Port;
  std::string Username;  // login; also the envelope sender when it is a mailbox (else "<>")
  std::string Password;
  bool EnableSMTPAuth = false;          // carried, not consulted: PLAIN login always takes place
  bool SendEmailNotifications = false;  // not used
};

// "Subject: <subject> \n" followed by the MIME-version and Content-Type lines and three empty
// lines; line breaks in the subject become spaces so it cannot add header lines.
std::string EmailHeader(std::string_view subject);

// Sends the message (header block and HTML) to one address over implicit TLS with PLAIN
// login; the error text or none.
std::optional<std::string> SendEmail(const SMTPConfig& config, std::string_view to,
                                     std::string_view message);

// Connects and logs in without sending: true, or the error text.
std::expected<bool, std::string> TestConnection(const SMTPConfig& config);

// The certificates that SMTP servers are verified against: a PEM file, or empty (the default)
// for the system's store. Verification itself is never turned off; test setups point this at
// their own server's certificate.
void SetTrustedCAFile(std::string path);

}  // namespace orvalis::ovmail
