// A ZIP archive written as a stream: entries go out one after the other, names flagged as
// UTF-8, and nothing is seeked back to. An entry that fits in its first block is written with
// its checksum and sizes ahead of its data; a longer one is one Deflate stream (incompressible
// bytes in stored Deflate blocks) whose sizes and checksum follow it, which every streaming
// reader takes. Zip64 fields appear only where a size or offset needs them, so readers that do
// not know Zip64 read every archive under 4 GiB. The entries' bytes are read ahead in blocks and
// deflated on a shared pool of threads, then written in order. What the archive writes goes to
// a caller's sink.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A file of the archive: its name (UTF-8, "/" between segments), how to open its bytes, which
// happens only when the writer reaches it, and how many bytes it holds. The size decides, before
// the bytes are read, whether the entry's trailing sizes take Zip64's 8 bytes: an entry whose
// bytes fall on the other side of 4 GiB than its size said fails the archive.
struct ZipEntry {
  std::string name;
  std::move_only_function<std::expected<SourcePtr, std::string>()> open;
  std::uint64_t size = 0;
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
  // that the answer starts at once and incompressible bytes cost little compression. An entry
  // smaller than this has its sizes in its header.
  std::size_t firstBlock = 64 * 1024;
  std::size_t block = 1024 * 1024;  // the later blocks
  // What is read ahead of the block being written, at most, in later blocks' worth (a smaller
  // block counts its size, and no less than 4 KiB): the archive's memory is about twice this
  // many blocks. 0: three times the pool's threads.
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
