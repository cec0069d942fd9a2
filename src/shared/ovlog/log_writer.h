// One thread writes every line of the application log, so that a thread that logs (an I/O loop
// above all) never waits on the disk or the terminal: lines queue up to a bound, past it they
// are dropped and counted, and the count is written where they went missing once the writer
// takes up the queue again. Closing writes what is queued before the thread ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ovlog {

// One line as logged: formatting it for the file and the console is left to the writer.
struct LogRecord {
  int level = 0;  // an ovlog::Level
  std::string caller;
  std::string text;
  std::chrono::system_clock::time_point time;
};

class LogWriter {
 public:
  // Writes records in the order they were queued; called on one thread at a time.
  using Output = std::function<void(std::span<const LogRecord>)>;

  // What may wait for the writer. A stalled disk fills it within a burst of requests; a disk
  // that keeps up never holds more than the lines of one write.
  struct Limits {
    std::size_t lines = 8192;
    std::size_t bytes = 8u << 20;  // of caller and text
  };

  explicit LogWriter(Output output, Limits limits);
  explicit LogWriter(Output output) : LogWriter(std::move(output), Limits{}) {}
  ~LogWriter() { Close(); }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues a record without waiting; a full queue drops it and counts it. Once closed, the
  // record is written by the caller.
  void Push(LogRecord record);

  // Writes everything queued, then the thread ends; later records are written by their callers.
  void Close();

  // The record that stands for `count` dropped ones (level Warn).
  static LogRecord DroppedRecord(std::uint64_t count);

 private:
  void run();
  void write(std::span<const LogRecord> records);

  Output output_;
  const Limits limits_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<LogRecord> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool closing_ = false;
  bool closed_ = false;  // the thread has taken its last records: callers write their own
  std::mutex outputMutex_;
  std::thread thread_;
};

}  // namespace ovlog
