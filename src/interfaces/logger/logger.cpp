/*
 * Formats one log line as timestamp, level, short caller and message, separated by tabs. It writes
 * the line to standard error under one process-wide mutex, so lines from different threads do not
 * interleave.
 */
#include "interfaces/logger/logger.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace orvalis::logger {
namespace {

// An ANSI colour escape for each level; any level not listed gets none.
std::string_view colour(ovlog::Level level) {
  switch (level) {
    case ovlog::Level::Debug: return "\x1b[35m";
    case ovlog::Level::Info: return "\x1b[34m";
    case ovlog::Level::Warn: return "\x1b[33m";
    case ovlog::Level::Error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

void Logger::write(ovlog::Level level, const std::source_location& where, const std::string& msg) {
  static std::mutex mu;
  // Colours only for a person at a terminal: a file or a pipe gets the plain level.
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::string line = ovlog::Timestamp();
  line += '\t';
  if (terminal) {
    line += colour(level);
    line += ovlog::LevelName(level);
    line += "\x1b[0m\t";
  } else {
    line += ovlog::LevelName(level);
    line += '\t';
  }
  line += ovlog::ShortCaller(where);
  line += '\t';
  line += msg;
  line += '\n';
  std::lock_guard lock(mu);
  std::string_view rest = line;
  // write may take only part of the line, so the loop resumes after the bytes already sent; an
  // error or a zero-byte write drops the rest instead of looping forever.
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::unique_ptr<Logger> NewLogger() { return std::make_unique<Logger>(); }

}  // namespace orvalis::logger
