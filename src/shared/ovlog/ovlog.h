// The process-wide log functions. Before the application logger is installed each call writes
// one JSON record to standard error with the format unapplied; afterwards lines go, formatted
// printf-style, to logs/orvalis.log (JSON) and to standard output (tab-separated columns),
// written by the logger's own thread (log_writer.h): a call never waits on the disk.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace ovlog {

enum class Level { Debug, Info, Warn, Error };

// One argument of a log call, reduced to a few kinds so that formatting needs no templates.
struct Arg {
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string> value;
};

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Arg{v};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Arg{static_cast<std::int64_t>(v)};
  } else if constexpr (std::is_integral_v<U>) {
    return Arg{static_cast<std::uint64_t>(v)};
  } else if constexpr (std::is_floating_point_v<U>) {
    return Arg{static_cast<double>(v)};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Arg{std::string(std::string_view(v))};
  } else if constexpr (requires { v.message(); }) {  // error codes and the like
    return Arg{std::string(v.message())};
  } else if constexpr (requires { v.what(); }) {
    return Arg{std::string(v.what())};
  } else {
    return Arg{fmt::format("{}", v)};
  }
}

// A format text with the place of the call, so lines name their caller.
struct Format {
  std::string_view text;
  std::source_location where;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Format(const S& t, std::source_location w = std::source_location::current())  // NOLINT
      : text(t), where(w) {}
};

// The longest text one argument adds to a line: client-supplied values (names, paths, headers)
// would otherwise let one request write a line of any length.
inline constexpr std::size_t kMaxArgBytes = 1024;

// Applies a printf-style format the way the logs show it: %v %s %d %q %t %x %f with optional
// width and precision; a missing argument becomes "%!d(MISSING)", surplus ones "%!(EXTRA ...)".
// Each formatted argument longer than kMaxArgBytes is cut there (on a character boundary) and
// ends with "...(N bytes cut)".
std::string Sprintf(std::string_view format, std::span<const Arg> args);

// The JSON text of an argument as the pre-start writer records it.
std::string ArgJson(const Arg& a);

void Write(Level level, const Format& f, std::span<const Arg> args);

template <class... A>
void Info(Format f, const A&... a) {
  const std::array<Arg, sizeof...(A)> args{MakeArg(a)...};
  Write(Level::Info, f, args);
}
template <class... A>
void Warn(Format f, const A&... a) {
  const std::array<Arg, sizeof...(A)> args{MakeArg(a)...};
  Write(Level::Warn, f, args);
}
template <class... A>
void Error(Format f, const A&... a) {
  const std::array<Arg, sizeof...(A)> args{MakeArg(a)...};
  Write(Level::Error, f, args);
}
template <class... A>
void Debug(Format f, const A&... a) {
  const std::array<Arg, sizeof...(A)> args{MakeArg(a)...};
  Write(Level::Debug, f, args);
}

class LoggerImpl;

// When logs/orvalis.log is moved aside: past maxBytes it becomes orvalis.log.1 (.1 becomes .2,
// and so on), keeping at most `keep` old files; the oldest is removed.
struct LogRotation {
  std::uint64_t maxBytes = 100ull << 20;
  unsigned keep = 5;
};

// The application logger: every line to the log file as JSON and to standard output as columns.
class Logger {
 public:
  explicit Logger(std::shared_ptr<LoggerImpl> impl) : impl_(std::move(impl)) {}
  template <class... A>
  void Info(Format f, const A&... a) const {
    const std::array<Arg, sizeof...(A)> args{MakeArg(a)...};
    write(Level::Info, f, args);
  }
  template <class... A>
  void Warn(Format f, const A&... a) const {
    const std::array<Arg, sizeof...(A)> args{MakeArg(a)...};
    write(Level::Warn, f, args);
  }
  template <class... A>
  void Error(Format f, const A&... a) const {
    const std::array<Arg, sizeof...(A)> args{MakeArg(a)...};
    write(Level::Error, f, args);
  }
  void write(Level level, const Format& f, std::span<const Arg> args) const;
  // Changes the rotation of the log file from the next line on.
  void SetRotation(LogRotation rotation) const;
  // Writes every queued line and ends the writer's thread; lines logged later are written by
  // the thread that logs them. The installed logger is closed at exit, any other at its end.
  void Close() const;

 private:
  std::shared_ptr<LoggerImpl> impl_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// Creates logs/ (0700), opens logs/orvalis.log for appending and starts the writer's thread;
// never fails: write failures are reported on standard error, write by write.
LoggerPtr NewLogger();

// Installs the logger behind Info, Warn and Error, to be closed at exit. Called once, during
// start-up.
void InitGlobalLogger(const LoggerPtr& logger);

// Puts the logger back in its pre-start state (tests).
void ResetForTests();

// The pre-start record: {"level":...,"msg":...,"fields":[...]} (fields left out when empty).
std::string PreStartRecord(Level level, std::string_view msg, std::span<const Arg> args);

// Line forms shared by the application and migration loggers.
std::string LevelName(Level level);  // "DEBUG", "INFO", "WARN", "ERROR"
// Local time, ISO-8601 with milliseconds and +hhmm or Z.
std::string Timestamp(
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
std::string ShortCaller(const std::source_location& where);  // "dir/file.cpp:42"

}  // namespace ovlog
