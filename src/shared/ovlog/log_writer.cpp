#include "shared/ovlog/log_writer.h"

#include <pthread.h>

#include <source_location>
#include <utility>

#include "shared/ovlog/ovlog.h"

namespace ovlog {

LogWriter::LogWriter(Output output, Limits limits)
    : output_(std::move(output)), limits_(limits), thread_([this] { run(); }) {
  pthread_setname_np(thread_.native_handle(), "log writer");
}

void LogWriter::Push(LogRecord record) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    write(std::span(&record, 1));
    return;
  }
  const std::size_t size = record.caller.size() + record.text.size();
  if (queue_.size() >= limits_.lines || queuedBytes_ + size > limits_.bytes) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(record));
  queuedBytes_ += size;
  if (queue_.size() == 1) {
    wake_.notify_one();  // the thread waits only on an empty queue
  }
}

void LogWriter::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) {
      return;
    }
    closing_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

LogRecord LogWriter::DroppedRecord(std::uint64_t count) {
  static const std::string caller = ShortCaller(std::source_location::current());
  return LogRecord{static_cast<int>(Level::Warn), caller,
                   std::to_string(count) + " log lines dropped: the log was not written as fast "
                                           "as lines came",
                   std::chrono::system_clock::now()};
}

void LogWriter::run() {
  std::vector<LogRecord> batch;
  for (;;) {
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) {
        closed_ = true;  // in the same hold as the last look, so no record is left behind
        return;
      }
      batch.swap(queue_);
      queuedBytes_ = 0;
      dropped = std::exchange(dropped_, 0);
    }
    // The lines dropped came after these and before any queued since.
    if (dropped > 0) {
      batch.push_back(DroppedRecord(dropped));
    }
    write(batch);
    batch = {};  // a burst's room goes back at once, not kept for the next
  }
}

void LogWriter::write(std::span<const LogRecord> records) {
  std::lock_guard lock(outputMutex_);
  output_(records);
}

}  // namespace ovlog
