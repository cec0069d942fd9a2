/*
 * Turns the mail settings into SMTP options and hands them to platform::smtp for sending or a
 * login test. The trusted CA path is process-wide state set by SetTrustedCAFile and read by each
 * send under one mutex.
 */
#include "shared/ovmail/ovmail.h"

#include <mutex>

#include "platform/smtp/smtp.h"

namespace orvalis::ovmail {
namespace {

constexpr std::string_view kMimeHeader =
    "MIME-version: 1.0;\nContent-Type: text/html; charset=\"UTF-8\";\n\n";

// Function-local statics are built on first use, so they exist before any caller needs them.
std::mutex& caMutex() {
  static std::mutex m;
  return m;
}

std::string& caFile() {
  static std::string path;
  return path;
}

struct HostPort {
  std::string host, port;
};

// The address "Server:Port" split again at its last colon, as a dialer would; a host with a
// colon of its own must be written in brackets.
std::expected<HostPort, std::string> splitAddress(const std::string& address) {
  // The last colon splits host from port: "[::1]:465" gives host "::1" and port "465", while
  // "a:b:25" is rejected for its extra colon.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return std::unexpected("address " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return std::unexpected("address " + address + ": missing ']' in address");
    }
    // Drops the brackets, leaving the bare address.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::unexpected("address " + address + ": too many colons in address");
  }
  return HostPort{std::move(host), std::move(port)};
}

std::expected<platform::smtp::Options, std::string> optionsFor(const SMTPConfig& config) {
  // Server and Port are joined and split again, so an IPv6 server must be written in brackets.
  auto hp = splitAddress(config.Server + ":" + config.Port);
  if (!hp) {
    return std::unexpected(hp.error());
  }
  platform::smtp::Options o;
  o.host = std::move(hp->host);
  o.port = std::move(hp->port);
  o.username = config.Username;
  o.password = config.Password;
  o.sender = config.Username;  // the envelope sender (MAIL FROM), as written
  {
    // Copies the path under the lock; a later SetTrustedCAFile affects only later sends.
    const std::lock_guard lock(caMutex());
    o.caFile = caFile();
  }
  return o;
}

}  // namespace

std::string EmailHeader(std::string_view subject) {
  std::string s(subject);
  // Turning CR and LF into spaces keeps the subject on one header line.
  for (char& c : s) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  std::string out = "Subject: " + s + " \n";
  out += kMimeHeader;
  out += "\n\n";
  return out;
}

std::optional<std::string> SendEmail(const SMTPConfig& config, std::string_view to,
                                     std::string_view message) {
  auto options = optionsFor(config);
  if (!options) {
    return options.error();
  }
  // The send's own result is returned: an error text, or none on success.
  return platform::smtp::Send(*options, to, message);
}

std::expected<bool, std::string> TestConnection(const SMTPConfig& config) {
  auto options = optionsFor(config);
  if (!options) {
    return std::unexpected(options.error());
  }
  // A login error ends the test with its text; no message is sent.
  if (auto err = platform::smtp::Login(*options)) {
    return std::unexpected(*err);
  }
  return true;
}

void SetTrustedCAFile(std::string path) {
  const std::lock_guard lock(caMutex());
  caFile() = std::move(path);
}

}  // namespace orvalis::ovmail
