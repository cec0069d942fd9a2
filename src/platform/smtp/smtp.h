// Outgoing mail over SMTP with implicit TLS (no plain-text phase, no STARTTLS), the server's
// certificate and host name verified, and PLAIN authentication.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::smtp {

struct Options {
  std::string host;      // name or address; the certificate must be valid for it
  std::string port;      // decimal
  std::string username;  // the login
  std::string password;
  std::string sender;    // the envelope sender (MAIL FROM); required
  std::string caFile;    // PEM of the certificates to trust; empty: the system's store
  std::chrono::seconds connectTimeout{10};
  // Gives up when no byte has moved for this long, so a stuck server cannot hold a sender.
  std::chrono::seconds stallTimeout{60};
};

// Connects, logs in, and sends the message (header block and body) to one recipient. Line
// feeds go out as CR LF and a dot at the start of a line is doubled, as the DATA command
// requires. The error text (never holding the password) or none.
std::optional<std::string> Send(const Options& options, std::string_view recipient,
                                std::string_view message);

// Connects and logs in, sending no mail. The error text or none.
std::optional<std::string> Login(const Options& options);

// The message with every line ending as CR LF (bare LF and bare CR alike).
std::string ToCrlf(std::string_view message);

}  // namespace platform::smtp
