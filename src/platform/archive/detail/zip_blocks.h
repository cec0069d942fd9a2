// The blocks an archive is cut into (see zip_writer.cpp's head) and their deflating: what a
// block carries between the writing thread and the deflate pool, the buffers blocks reuse, and
// the hand-over of a block to the pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/archive/zip_writer.h"

namespace platform::archive::detail {

inline constexpr std::size_t kDictionary = 32 * 1024;  // Deflate's window
// What a block counts against the read-ahead at least, so that tiny entries cannot pile up.
inline constexpr std::size_t kBlockCharge = 4096;

// Resizes without zeroing what the caller overwrites at once.
inline void resizeForOverwrite(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [](char*, std::size_t size) { return size; });
}

struct Block;

// The large buffers of blocks already written, for the blocks read next. Each large buffer taken
// fresh is a mapping of its own: its pages fault in one by one and its release unmaps them on
// every core, which together cost more than deflating text. Only buffers of about the size
// asked are handed out, so that small blocks never pin large buffers, and a bounded number are
// kept; in all it holds no more than the archive's read-ahead had in flight.
class BlockBuffers {
 public:
  // An empty buffer with room for at least `size` bytes.
  std::string Take(std::size_t size) {
    std::string out;
    if (size >= kRecycledFrom) {
      const std::lock_guard lock(mutex_);
      for (auto it = spare_.begin(); it != spare_.end(); ++it) {
        if (it->capacity() >= size && it->capacity() / 2 <= size) {
          out = std::move(*it);
          spare_.erase(it);
          break;
        }
      }
    }
    out.reserve(size);
    return out;
  }

  void Give(std::string&& buffer) {
    if (buffer.capacity() < kRecycledFrom) return;
    std::string kept = std::move(buffer);
    kept.clear();
    const std::lock_guard lock(mutex_);
    if (spare_.size() < kKept) spare_.push_back(std::move(kept));
  }

 private:
  static constexpr std::size_t kRecycledFrom = 128 * 1024;
  static constexpr std::size_t kKept = 64;

  std::mutex mutex_;
  std::vector<std::string> spare_;
};

// Set by an entry's first block once deflated, read by its later ones, which are held here
// until then.
struct EntryMode {
  std::atomic<bool> stored{false};
  std::mutex mutex;
  bool decided = false;
  std::vector<std::shared_ptr<Block>> held;
};

struct Block {
  std::shared_ptr<BlockBuffers> buffers;
  std::size_t entry = 0;
  bool first = false;
  bool last = false;
  std::shared_ptr<EntryMode> mode;
  std::string dictionary;
  std::string input;  // a later block lets go of it once deflated
  std::size_t size = 0;  // the input's bytes
  std::string output;
  std::uint32_t crc = 0;
  bool failed = false;
  bool done = false;  // under Signal::mutex once handed to the pool
};

struct Signal {
  std::mutex mutex;
  std::condition_variable ready;
};

// Deflates the block (or puts it in stored blocks, as its entry goes), then marks it done under
// the signal; on a pool thread, or on this one when there is no pool or it is shut down. An
// entry's first block then lets go of the later ones its entry's mode held.
void dispatch(std::shared_ptr<Block> b, const std::shared_ptr<Signal>& signal, DeflatePool* pool);

}  // namespace platform::archive::detail
