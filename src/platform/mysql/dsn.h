// Data-source texts in the usual MySQL driver form:
//   [user[:password]@][tcp(host:port)|unix(path)]/dbname[?key=value&key=value]
// parsed by us so that passwords may hold "@", ":" and "/" and never reach a log.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::mysql {

enum class TlsMode {
  Off,         // "false" or absent
  Verify,      // "true": TLS required, server certificate checked
  SkipVerify,  // "skip-verify": TLS required, certificate not checked
  Preferred,   // "preferred": TLS when the server offers it, not checked
};

struct DataSource {
  std::string User;
  std::string Password;
  bool HasPassword = false;
  std::string Net;      // "tcp" or "unix"
  std::string Address;  // "host:port" or a socket path
  std::string Host;     // tcp only
  unsigned Port = 3306;
  std::string Socket;  // unix only
  std::string DbName;
  // The options as written, in order; later duplicates win for the understood ones.
  std::vector<std::pair<std::string, std::string>> Params;
  bool HasOptions = false;  // a "?" part was present, even an empty one

  bool MultiStatements = false;
  std::chrono::milliseconds Timeout{0};  // 0: the client library's default
  std::chrono::milliseconds ReadTimeout{0};
  std::chrono::milliseconds WriteTimeout{0};
  std::string Charset = "utf8mb4";
  TlsMode Tls = TlsMode::Off;
};

// Parses a data-source text. Understood options: multiStatements, timeout, readTimeout,
// writeTimeout (durations such as "10s", "500ms", "1m30s"), charset (the first of a comma
// list), tls (true, false, skip-verify, preferred); parseTime and loc are accepted and
// ignored, and so is every other option. A bad value of an understood option is an error.
// Error texts never quote the data source, so they are safe to log.
std::expected<DataSource, std::string> ParseDataSource(std::string_view text);

// The data source for logs: the password replaced by "***" (no part of it is kept). A text
// that does not parse keeps nothing before its last "@".
std::string RedactDataSource(std::string_view text);

// The text with one more option appended: "?k=v" when it has no options yet, "&k=v" otherwise.
// A text that does not parse is returned with the parse error.
std::expected<std::string, std::string> AppendOption(std::string_view text, std::string_view key,
                                                     std::string_view value);

// A duration as data sources write it ("300ms", "10s", "1m30s", "2h"); a bare "0" is zero.
std::expected<std::chrono::milliseconds, std::string> ParseDuration(std::string_view text);

}  // namespace platform::mysql
