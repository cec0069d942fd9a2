/*
 * Writes one line to standard error, prefixed with the local date and time and ending in a
 * newline; Fatal writes it and exits with status 1.
 */
#include "shared/ovlog/stdlog.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace stdlog {

void Println(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    // Repeats partial writes until all is out; an error or a zero-byte write ends the loop
    // silently.
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Fatal(std::string_view text) {
  Println(text);
  std::exit(1);
}

}  // namespace stdlog
