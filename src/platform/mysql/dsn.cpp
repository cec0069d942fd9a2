/*
 * Parses data-source texts and also redacts them and appends options, all three built on one split
 * so they agree on where the password ends and the options begin. splitParts cuts the text into
 * views (credentials, network address, database name, options) around the slash that
 * findDbSeparator locates. ParseDataSource copies those views into a DataSource, then fills the
 * network fields through parseNetAddr and the options through parseOptions and applyOption. Parts
 * only holds views, so it must not outlive the text it was split from.
 */
#include "platform/mysql/dsn.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace platform::mysql {
namespace {

// The raw pieces of a data source, as views into the text.
struct Parts {
  std::string_view user;
  std::string_view password;
  bool hasCredentials = false;
  // Tells "user:" (an empty password) apart from "user" (no password), which RedactDataSource
  // relies on.
  bool hasPassword = false;
  // Lets RedactDataSource keep the text from the "@" onward unchanged.
  std::size_t atPos = 0;  // position of the "@" closing the credentials
  std::string_view netAddr;
  std::string_view dbName;
  std::string_view options;
  bool hasOptions = false;
};

// Finds the "/" before the database name. With an address in parentheses it is the last ")/";
// without one, it is the last "/" after the credentials (the last "@") and before the options,
// so passwords may hold "/" and option values may hold "/".
std::size_t findDbSeparator(std::string_view text) {
  // For "u:p@tcp(h:3306)/db" this finds the ")" and returns the position of the "/" after it.
  const auto closing = text.rfind(")/");
  if (closing != std::string_view::npos) {
    return closing + 1;
  }
  const auto at = text.rfind('@');
  const std::size_t start = at == std::string_view::npos ? 0 : at + 1;
  const auto query = text.find('?', start);
  const std::size_t limit = query == std::string_view::npos ? text.size() : query;
  // A text that is empty or starts with "?" has no room for a slash; returning here also keeps
  // limit - 1 from wrapping around.
  if (limit == 0) {
    return std::string_view::npos;
  }
  // For "u:a/b@h/db?x=/y" the search starts just before the "?" at index 10, so it skips the "/"
  // in the option value, and returns 7; the "/" at 3 lies before start (6) and would be rejected.
  const auto slash = text.rfind('/', limit - 1);
  if (slash == std::string_view::npos || slash < start) {
    return std::string_view::npos;
  }
  return slash;
}

std::expected<Parts, std::string> splitParts(std::string_view text) {
  const auto sep = findDbSeparator(text);
  if (sep == std::string_view::npos) {
    return std::unexpected("invalid data source: missing the slash before the database name");
  }
  Parts p;
  const auto prefix = text.substr(0, sep);
  // The last "@" before the separator ends the credentials, so passwords may hold "@"; the first
  // ":" splits user from password, so only the password may hold ":".
  const auto at = prefix.rfind('@');
  if (at != std::string_view::npos) {
    p.hasCredentials = true;
    p.atPos = at;
    const auto creds = prefix.substr(0, at);
    const auto colon = creds.find(':');
    p.user = creds.substr(0, colon);
    if (colon != std::string_view::npos) {
      p.hasPassword = true;
      p.password = creds.substr(colon + 1);
    }
    p.netAddr = prefix.substr(at + 1);
  } else {
    p.netAddr = prefix;
  }
  const auto rest = text.substr(sep + 1);
  const auto q = rest.find('?');
  // Options begin at the first "?" after the separator, so option values may themselves hold "?".
  p.dbName = rest.substr(0, q);
  if (q != std::string_view::npos) {
    p.hasOptions = true;
    p.options = rest.substr(q + 1);
  }
  return p;
}

std::expected<unsigned, std::string> parsePort(std::string_view s) {
  unsigned port = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // The end-pointer check rejects trailing characters ("3306x"), and ports 0 and above 65535 are
  // refused.
  if (ec != std::errc{} || ptr != s.data() + s.size() || port == 0 || port > 65535) {
    return std::unexpected("invalid data source: bad port in the address");
  }
  return port;
}

// "host:port", "host", "[v6]:port" or a bare IPv6 address.
std::expected<void, std::string> parseTcpAddress(std::string_view addr, DataSource& ds) {
  // Address keeps the text as written; Port stays at its default 3306 when no port is given.
  ds.Address = std::string(addr);
  if (addr.empty()) {
    // Reached for "tcp()/db" and also for "/db", since an absent network means tcp.
    ds.Host = "127.0.0.1";
    ds.Address = "127.0.0.1:3306";
    return {};
  }
  if (addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected("invalid data source: unclosed \"[\" in the address");
    }
    // "[::1]:3307" gives Host "::1" without the brackets and Port 3307; "[::1]" alone keeps the
    // default port.
    ds.Host = std::string(addr.substr(1, close - 1));
    const auto tail = addr.substr(close + 1);
    if (tail.empty()) {
      return {};
    }
    if (tail.front() != ':') {
      return std::unexpected("invalid data source: bad address");
    }
    auto port = parsePort(tail.substr(1));
    if (!port) {
      return std::unexpected(port.error());
    }
    ds.Port = *port;
    return {};
  }
  const auto colon = addr.find(':');
  // Two or more colons without brackets cannot carry a port, so "::1" becomes the host as a whole.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    ds.Host = std::string(addr);  // no port, or a bare IPv6 address
    return {};
  }
  ds.Host = std::string(addr.substr(0, colon));
  auto port = parsePort(addr.substr(colon + 1));
  if (!port) {
    return std::unexpected(port.error());
  }
  ds.Port = *port;
  return {};
}

std::expected<void, std::string> parseNetAddr(std::string_view netAddr, DataSource& ds) {
  std::string_view net = netAddr;
  std::string_view addr;
  const auto open = netAddr.find('(');
  if (open != std::string_view::npos) {
    if (netAddr.back() != ')') {
      return std::unexpected("invalid data source: network address not terminated (missing \")\")");
    }
    net = netAddr.substr(0, open);
    // For "tcp(h:1)", open is 3 and the size 8, so the address is the 3 characters "h:1" between
    // the parentheses.
    addr = netAddr.substr(open + 1, netAddr.size() - open - 2);
  }
  if (net.empty() || net == "tcp") {
    ds.Net = "tcp";
    return parseTcpAddress(addr, ds);
  }
  if (net == "unix") {
    ds.Net = "unix";
    // "unix()" or a bare "unix" falls back to the default socket path, which also serves as the
    // Address.
    ds.Socket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
    ds.Address = ds.Socket;
    return {};
  }
  return std::unexpected("invalid data source: unknown network (use tcp or unix)");
}

std::expected<bool, std::string> parseBool(std::string_view key, std::string_view v) {
  // Only these exact spellings are accepted; "yes" or "on" are errors.
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") {
    return true;
  }
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::unexpected("invalid data source: option " + std::string(key) +
                         " needs true or false");
}

std::expected<void, std::string> applyOption(std::string_view key, std::string_view value,
                                             DataSource& ds) {
  if (key == "multiStatements") {
    auto b = parseBool(key, value);
    if (!b) {
      return std::unexpected(b.error());
    }
    ds.MultiStatements = *b;
  } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    auto d = ParseDuration(value);
    if (!d) {
      return std::unexpected("invalid data source: option " + std::string(key) + ": " + d.error());
    }
    // Picks which of the three time-outs this key sets; a later duplicate key overwrites the
    // earlier value.
    auto& slot = key == "timeout"       ? ds.Timeout
                 : key == "readTimeout" ? ds.ReadTimeout
                                        : ds.WriteTimeout;
    slot = *d;
  } else if (key == "charset") {
    // "utf8mb4,utf8" keeps "utf8mb4"; the name may hold only letters, digits and "_", and an empty
    // first entry is an error.
    const auto first = value.substr(0, value.find(','));
    const bool ok = !first.empty() && std::all_of(first.begin(), first.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!ok) {
      return std::unexpected("invalid data source: bad charset name");
    }
    ds.Charset = std::string(first);
  } else if (key == "tls") {
    // "true" maps to Verify and "false" to Off; parseBool's own message is replaced by one listing
    // all four choices.
    if (value == "skip-verify") {
      ds.Tls = TlsMode::SkipVerify;
    } else if (value == "preferred") {
      ds.Tls = TlsMode::Preferred;
    } else {
      auto b = parseBool(key, value);
      if (!b) {
        return std::unexpected(
            "invalid data source: tls must be true, false, skip-verify or preferred");
      }
      ds.Tls = *b ? TlsMode::Verify : TlsMode::Off;
    }
  }
  // parseTime and loc concern value conversion we do not do; other options are ignored.
  return {};
}

std::expected<void, std::string> parseOptions(std::string_view options, DataSource& ds) {
  while (!options.empty()) {
    const auto amp = options.find('&');
    const auto piece = options.substr(0, amp);
    // Pieces are split on "&" and empty ones are skipped, so "a=1&&b=2" gives two options; a piece
    // without "=" ("b") is skipped as well.
    options = amp == std::string_view::npos ? std::string_view{} : options.substr(amp + 1);
    const auto eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) {
      continue;
    }
    const auto key = piece.substr(0, eq);
    const auto value = piece.substr(eq + 1);
    // Every option is recorded before it is applied, unknown ones included; parsing stops at the
    // first bad value of an understood option.
    ds.Params.emplace_back(std::string(key), std::string(value));
    if (auto ok = applyOption(key, value, ds); !ok) {
      return ok;
    }
  }
  return {};
}

// Nanoseconds per unit of a duration.
double unitNanos(std::string_view unit) {
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9},
  };
  for (const auto& [name, nanos] : kUnits) {
    if (unit == name) {
      return nanos;
    }
  }
  // Zero marks an unknown or missing unit, which ParseDuration treats as an error.
  return 0;
}

}  // namespace

std::expected<std::chrono::milliseconds, std::string> ParseDuration(std::string_view text) {
  // Only zero may be written without a unit.
  if (text == "0") {
    return std::chrono::milliseconds{0};
  }
  if (text.empty()) {
    return std::unexpected("invalid duration");
  }
  double nanos = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    // Each pass reads a number and then the unit after it: "1m30s" adds 1 × 60e9 and 30 × 1e9
    // nanoseconds, 90000 ms in all.
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) {
      ++i;
    }
    const auto number = text.substr(0, i);
    std::size_t j = i;
    while (j < text.size() && !((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) {
      ++j;
    }
    const double per = unitNanos(text.substr(i, j - i));
    double n = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // Rejects a unit with no number ("s"), a number with no unit ("10"), an unknown unit, and a
    // number from_chars cannot read in full ("1.2.3").
    if (number.empty() || per == 0 || ec != std::errc{} || ptr != number.data() + number.size()) {
      return std::unexpected("invalid duration");
    }
    // Summed as doubles, so "1.5h" works; "1500us" makes 1.5e6 ns, which the rounding below turns
    // into 2 ms.
    nanos += n * per;
    text = text.substr(j);
  }
  // Round a sub-millisecond remainder up so that a tiny time-out never becomes "none".
  return std::chrono::milliseconds{static_cast<std::int64_t>(std::ceil(nanos / 1e6))};
}

std::expected<DataSource, std::string> ParseDataSource(std::string_view text) {
  auto parts = splitParts(text);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  DataSource ds;
  ds.User = std::string(parts->user);
  ds.Password = std::string(parts->password);
  ds.HasPassword = parts->hasPassword;
  ds.DbName = std::string(parts->dbName);
  ds.HasOptions = parts->hasOptions;
  // The network address is parsed before the options, so a bad address is reported even when an
  // option is also bad.
  if (auto ok = parseNetAddr(parts->netAddr, ds); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = parseOptions(parts->options, ds); !ok) {
    return std::unexpected(ok.error());
  }
  return ds;
}

std::string RedactDataSource(std::string_view text) {
  auto parts = splitParts(text);
  if (!parts) {
    const auto at = text.rfind('@');
    // Without any "@" an unparsable text is returned unchanged.
    return at == std::string_view::npos ? std::string(text) : "***" + std::string(text.substr(at));
  }
  if (!parts->hasPassword) {
    return std::string(text);
  }
  // "u:p@w@tcp(h)/db" splits at the last "@" before the separator, so the password is "p@w" and
  // the result is "u:***@tcp(h)/db".
  return std::string(parts->user) + ":***" + std::string(text.substr(parts->atPos));
}

std::expected<std::string, std::string> AppendOption(std::string_view text, std::string_view key,
                                                     std::string_view value) {
  auto parts = splitParts(text);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  std::string out(text);
  // "db?" already has an empty option part, so it gains "k=v" with no "&", and "db?a=1&" gets no
  // second "&"; key and value are appended exactly as given.
  if (!parts->hasOptions) {
    out += '?';
  } else if (!parts->options.empty() && parts->options.back() != '&') {
    out += '&';
  }
  out += key;
  out += '=';
  out += value;
  return out;
}

}  // namespace platform::mysql
