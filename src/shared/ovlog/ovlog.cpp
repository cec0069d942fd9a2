// Pre-start JSON writer, the printf-style formatter and the application logger: the calling
// thread formats the text and queues it; the log writer's thread makes the file's JSON objects
// and the console's tab-separated columns and writes them (log_writer.h).
#include "shared/ovlog/ovlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <boost/json.hpp>

#include "platform/fs/fd.h"
#include "platform/json/json_writer.h"
#include "shared/ovlog/log_writer.h"
#include "shared/ovlog/repeat_limiter.h"

namespace ovlog {
namespace {

std::string goTypeName(const Arg& a) {
  switch (a.value.index()) {
    case 1: return "bool";
    case 2: return "int";
    case 3: return "uint";
    case 4: return "float64";
    case 5: return "string";
    default: return "<nil>";
  }
}

// Doubles go through fmt's shortest round-trip form; integers go through to_string.
std::string plainText(const Arg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, double>) {
          return fmt::format("{}", v);
        } else {
          return std::to_string(v);
        }
      },
      a.value);
}

// One verb applied to one argument; a wrong kind is marked as the Go formatter does.
std::string applyVerb(char verb, const std::string& flags, const Arg& a) {
  // The collected flags become an fmt spec: "<5" makes "{:<5}", which pads 42 to "42   ".
  const std::string spec = "{:" + flags + "}";
  const auto* s = std::get_if<std::string>(&a.value);
  const auto* i = std::get_if<std::int64_t>(&a.value);
  const auto* u = std::get_if<std::uint64_t>(&a.value);
  const auto* d = std::get_if<double>(&a.value);
  const auto* b = std::get_if<bool>(&a.value);
  try {
    switch (verb) {
      case 'v':
        return fmt::format(fmt::runtime(spec), plainText(a));
      case 's':
        if (s) return fmt::format(fmt::runtime(spec), *s);
        break;
      case 'q':
        if (s) return platform::json::Quote(*s);
        break;
      case 'd':
        if (i) return fmt::format(fmt::runtime(spec), *i);
        if (u) return fmt::format(fmt::runtime(spec), *u);
        break;
      case 'x':
        // The hex forms reuse the flags with fmt's x type. A string argument is hex-encoded byte
        // by byte instead, so "AB" becomes "4142".
        if (i) return fmt::format(fmt::runtime("{:" + flags + "x}"), *i);
        if (u) return fmt::format(fmt::runtime("{:" + flags + "x}"), *u);
        if (s) {
          std::string out;
          for (unsigned char c : *s) out += fmt::format("{:02x}", c);
          return out;
        }
        break;
      case 'f':
      case 'g':
        if (d) {
          // Without a precision, %f shows six decimals as printf does: 1.5 becomes "1.500000".
          if (verb == 'f' && flags.find('.') == std::string::npos) {
            return fmt::format(fmt::runtime("{:" + flags + ".6f}"), *d);
          }
          return fmt::format(fmt::runtime("{:" + flags + verb + "}"), *d);
        }
        break;
      case 't':
        if (b) return *b ? "true" : "false";
        break;
      default:
        break;
    }
  } catch (const fmt::format_error&) {
    // fall through to the bad-verb mark
  }
  // An argument of the wrong kind, or flags fmt rejects, gives a mark such as "%!d(string=abc)"
  // for %d applied to "abc".
  return std::string("%!") + verb + "(" + goTypeName(a) + "=" + plainText(a) + ")";
}

// Cuts text at limit bytes without splitting a UTF-8 sequence, and says how much was cut.
std::string cutToLimit(std::string text) {
  if (text.size() <= kMaxArgBytes) return text;
  std::size_t end = kMaxArgBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  const std::size_t cut = text.size() - end;
  text.resize(end);
  return text + "...(" + std::to_string(cut) + " bytes cut)";
}

Arg cutArg(const Arg& a) {
  // Only string arguments are shortened; other kinds are returned as they are.
  if (const auto* s = std::get_if<std::string>(&a.value); s && s->size() > kMaxArgBytes) {
    return Arg{cutToLimit(*s)};
  }
  return a;
}

std::mutex& stderrMutex() {
  static std::mutex m;
  return m;
}

// Standard error is the last resort: a failure to write there has nowhere to be told.
void writeAll(int fd, std::string_view text) { (void)platform::fs::WriteAll(fd, text); }

// O_APPEND makes every write land at the current end of the file. The 0600 mode applies only when
// the file is created.
int openLogFile(const std::string& path) {
  // Client addresses and account e-mails: the owner's alone, and no execute bit.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Writes whole lines to one descriptor; a failed write is reported on standard error. An output
// to a file (path set) moves the file aside by its LogRotation once it grows past the limit.
// Only the log writer's thread writes (or, once it is closed, a caller under its lock).
class FdOutput {
 public:
  enum class Form { Json, Console };
  FdOutput(int fd, bool owned, Form form, std::string name, std::string path = {})
      : fd_(fd), owned_(owned), form_(form), name_(std::move(name)), path_(std::move(path)) {
    // The size starts from what the file already holds, so a reopened log keeps counting toward
    // the rotation limit.
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FdOutput() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  void SetRotation(LogRotation rotation) {
    std::lock_guard lock(mutex_);
    rotation_ = rotation;
  }

  // The records' lines go out in one write, split where the file is moved aside.
  void Write(std::span<const LogRecord> records) {
    std::lock_guard lock(mutex_);
    std::string pending;
    for (const LogRecord& r : records) {
      const std::size_t before = pending.size();
      if (form_ == Form::Json) {
        appendJsonLine(pending, r);
      } else {
        appendConsoleLine(pending, r);
      }
      size_ += pending.size() - before;
      // The check runs after each record. Lines up to and including the one that crosses the limit
      // are written to the old file before it is moved, and the rest go to the new one.
      if (!path_.empty() && rotation_.maxBytes > 0 && size_ >= rotation_.maxBytes) {
        writeOut(pending);
        pending.clear();
        rotate();
      }
    }
    writeOut(pending);
  }

 private:
  void writeOut(std::string_view lines) const {
    if (lines.empty()) return;
    // A descriptor of -1, as left by a failed open or reopen, is reported on standard error on
    // every write instead of being retried.
    if (fd_ < 0) {
      reportFailure("file not open");
    } else if (auto written = platform::fs::WriteAll(fd_, lines); !written) {
      reportFailure(platform::fs::ErrnoText(written.error().code));
    }
  }
  // orvalis.log.(keep-1) -> .keep (replacing the oldest), ..., orvalis.log -> .1, then a new file.
  void rotate() {
    if (rotation_.keep == 0) {
      ::unlink(path_.c_str());
    } else {
      // With keep 3: .2 becomes .3, then .1 becomes .2, then the live file becomes .1. A failed
      // rename of a numbered file is not reported; only the move of the live file is.
      for (unsigned n = rotation_.keep; n > 1; --n) {
        const std::string from = path_ + "." + std::to_string(n - 1);
        ::rename(from.c_str(), (path_ + "." + std::to_string(n)).c_str());
      }
      if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
        reportFailure(std::string("cannot rotate: ") + std::strerror(errno));
      }
    }
    if (owned_ && fd_ >= 0) ::close(fd_);
    // The reopened file is created empty. If the open fails, fd_ is -1 and later writes report
    // "file not open".
    fd_ = openLogFile(path_);
    size_ = 0;
  }
  void reportFailure(const std::string& why) const {
    const std::string report = name_ + ": write error: " + why + "\n";
    std::lock_guard lock(stderrMutex());
    writeAll(STDERR_FILENO, report);
  }
  static void appendJsonLine(std::string& out, const LogRecord& r) {
    out += "{\"level\":\"";
    out += LevelName(static_cast<Level>(r.level));
    out += "\",\"ts\":\"";
    out += Timestamp(r.time);
    out += "\",\"caller\":";
    out += platform::json::Quote(r.caller);
    out += ",\"msg\":";
    out += platform::json::Quote(r.text);
    out += "}\n";
  }
  static void appendConsoleLine(std::string& out, const LogRecord& r) {
    out += Timestamp(r.time);
    out += '\t';
    out += LevelName(static_cast<Level>(r.level));
    out += '\t';
    out += r.caller;
    out += '\t';
    out += r.text;
    out += '\n';
  }
  std::mutex mutex_;
  int fd_;
  bool owned_;
  Form form_;
  std::string name_;
  std::string path_;
  std::uint64_t size_ = 0;
  LogRotation rotation_;
};

std::atomic<Logger*> g_installed{nullptr};
LoggerPtr g_logger;  // keeps the installed logger alive

}  // namespace

class LoggerImpl {
 public:
  // The file output is named by its path, so write errors on standard error show which file
  // failed. The writer's output lambda sends each batch to the file and then the console.
  explicit LoggerImpl(const std::string& path)
      : file(openLogFile(path), true, FdOutput::Form::Json, path, path),
        console(STDOUT_FILENO, false, FdOutput::Form::Console, "stdout"),
        writer([this](std::span<const LogRecord> records) {
          file.Write(records);
          console.Write(records);
        }) {}
  FdOutput file;
  FdOutput console;
  std::mutex repeatsMutex;
  RepeatLimiter repeats;
  LogWriter writer;  // last: its thread writes to the outputs above, and ends first
};

// A printf-like formatter that marks mistakes in Go's style. A lone trailing "%" gives
// "%!(NOVERB)" and ends the output. A verb with no argument left gives "%!d(MISSING)". Arguments
// left over are listed as "%!(EXTRA type=value, ...)".
std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::string flags;
    while (j < format.size() && std::strchr("+-# 0123456789.", format[j]) != nullptr) {
      // printf's "-" flag (left-justify) is written as fmt's "<" alignment.
      flags += format[j] == '-' ? '<' : format[j];
      ++j;
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[j];
    i = j;
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    // Arguments are consumed in order, one per verb; "%%" consumes none.
    out += cutToLimit(applyVerb(verb, flags, args[next++]));
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += goTypeName(args[k]) + "=" + cutToLimit(plainText(args[k]));
    }
    out += ")";
  }
  return out;
}

std::string ArgJson(const Arg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return platform::json::Quote(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return boost::json::serialize(boost::json::value(v));
        } else {
          return std::to_string(v);
        }
      },
      a.value);
}

// Used before a logger is installed. It writes a JSON line with the level in lower case, the
// unformatted format text as msg, and each argument, shortened, as a JSON value in fields.
std::string PreStartRecord(Level level, std::string_view msg, std::span<const Arg> args) {
  std::string lvl = LevelName(level);
  for (auto& ch : lvl) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string out = "{\"level\":\"" + lvl + "\",\"msg\":" + platform::json::Quote(msg);
  if (!args.empty()) {
    out += ",\"fields\":[";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) out += ',';
      out += ArgJson(cutArg(args[i]));
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // A value outside the four levels falls back to "INFO".
  return "INFO";
}

std::string Timestamp(std::chrono::system_clock::time_point now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = fmt::format("{}.{:03d}", buf, ms);
  // A zero offset is written as "Z". An offset of +19800 seconds gives 19800 / 3600 = 5 hours and
  // 1800 / 60 = 30 minutes, written "+0530".
  if (tm.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

std::string ShortCaller(const std::source_location& where) {
  std::string_view file = where.file_name();
  const auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const auto prev = file.rfind('/', last - 1);
    file = file.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  return std::string(file) + ":" + std::to_string(where.line());
}

void Logger::write(Level level, const Format& f, std::span<const Arg> args) const {
  // The time is taken before any formatting, so the record carries the moment of the call.
  const auto now = std::chrono::system_clock::now();
  const std::string text = Sprintf(f.text, args);
  const std::string caller = ShortCaller(f.where);
  std::vector<RepeatLimiter::Line> lines;
  {
    std::lock_guard lock(impl_->repeatsMutex);
    // The repeat limiter is consulted under its own lock, and every line it returns is queued in
    // order with the same timestamp.
    lines = impl_->repeats.Admit(static_cast<int>(level), caller, text,
                                 RepeatLimiter::Clock::now());
  }
  for (auto& line : lines) {
    std::string shown = RepeatLimiter::Text(line);
    impl_->writer.Push(LogRecord{line.level, std::move(line.caller), std::move(shown), now});
  }
}

void Logger::SetRotation(LogRotation rotation) const { impl_->file.SetRotation(rotation); }

void Logger::Close() const { impl_->writer.Close(); }

LoggerPtr NewLogger() {
  ::mkdir("logs", 0700);  // an existing directory is fine
  return std::make_shared<Logger>(std::make_shared<LoggerImpl>("logs/orvalis.log"));
}

void InitGlobalLogger(const LoggerPtr& logger) {
  // A normal exit (std::exit included) writes what is still queued.
  static const bool closesAtExit = [] {
    return std::atexit([] {
      if (Logger* l = g_installed.load(std::memory_order_acquire)) l->Close();
    }) == 0;
  }();
  (void)closesAtExit;
  // The owning pointer is set before the raw pointer is published, and the release store pairs
  // with the acquire loads in Write and at exit.
  g_logger = logger;
  g_installed.store(logger.get(), std::memory_order_release);
}

void ResetForTests() {
  // The pointer is cleared before the owner is released, so new calls stop reaching the logger
  // first.
  g_installed.store(nullptr, std::memory_order_release);
  g_logger.reset();
}

void Write(Level level, const Format& f, std::span<const Arg> args) {
  if (Logger* l = g_installed.load(std::memory_order_acquire)) {
    l->write(level, f, args);
    return;
  }
  // Before a logger is installed, Debug lines are dropped and every other level goes to standard
  // error as a JSON line.
  if (level == Level::Debug) return;
  std::string line = PreStartRecord(level, f.text, args) + "\n";
  std::lock_guard lock(stderrMutex());
  writeAll(STDERR_FILENO, line);
}

}  // namespace ovlog
