// A ZIP archive written as a stream: entries go out one after the other, names flagged as
// UTF-8, and nothing is seeked back to: sizes and checksums follow each entry's data, and every
// entry carries Zip64 fields, so no entry or archive size limit applies and the total size is
// never needed. The entries' bytes are read ahead in blocks and deflated on a shared pool of
// threads, then written in order; an entry whose first block does not shrink is stored as it
// is. What the archive writes goes to a caller's sink.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/worker_pool.h"

namespace platform::archive {

// Where the archive's bytes go, in order. Write returns false when the bytes cannot be taken
// (the reader is gone): the archive then fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(std::string_view bytes) = 0;
};

// The bytes of one entry, read once from the start. Read gives up to `n` bytes, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, std::string> Read(char* into, std::size_t n) = 0;
};

using SourcePtr = std::unique_ptr<ByteSource>;

// A file of the archive: its name (UTF-8, "/" between segments) and how to open its bytes,
// which happens only when the writer reaches it.
struct ZipEntry {
  std::string name;
  std::move_only_function<std::expected<SourcePtr, std::string>()> open;
};

// The threads that deflate for every archive being written, so that archives together use the
// cores and no more. Its tasks never wait on a client.
class DeflatePool {
 public:
  explicit DeflatePool(std::size_t threads);
  std::size_t Threads() const { return threads_; }
  // Runs the task on a pool thread; false when the pool is shut down.
  bool Submit(WorkerPool::Task task) { return pool_.Submit(std::move(task)); }

 private:
  std::size_t threads_;
  WorkerPool pool_;
};

struct ZipOptions {
  // The first block of each entry, which decides whether it is deflated or stored: small, so
  // that the answer starts at once and incompressible bytes cost little compression.
  std::size_t firstBlock = 64 * 1024;
  std::size_t block = 1024 * 1024;  // the later blocks
  // Blocks read ahead of the one being written, at most: the archive's memory is about twice
  // this many blocks. 0: twice the pool's threads.
  std::size_t lookAhead = 0;
};

class ZipWriter {
 public:
  // A writer of the entries, in their order, to the sink, which must outlive it. Without a pool
  // every block is deflated on the writing thread. Nothing is read or written yet.
  ZipWriter(ByteSink& sink, std::vector<ZipEntry> entries, std::shared_ptr<DeflatePool> pool,
            ZipOptions options = {});
  // A writer that did not finish leaves the archive cut short: no central directory is written.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Opens the first entry and reads its first block, so that a caller can answer those
  // failures before any byte goes out. Optional: Write starts with it otherwise.
  std::expected<void, std::string> Start();
  // Writes the whole archive: every entry, then the central directory. A failure (a source that
  // cannot be read, a sink that refuses bytes) leaves it cut short. The writer is spent after.
  std::expected<void, std::string> Write();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform::archive
