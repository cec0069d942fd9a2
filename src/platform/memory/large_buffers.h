// A few large text buffers kept for reuse. Answers of hundreds of kilobytes (listings) taken
// fresh from the heap each time leave the allocator's arenas holding room for many of them,
// cut up by the small allocations made in between, and each new one faults its pages in
// again; passed from one answer to the next, the same few buffers serve them all.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace platform::memory {

// Buffers smaller than this are left to the allocator.
inline constexpr std::size_t kLargeBuffer = 64 * 1024;
// What is kept at most, in all and per buffer: about one listing answer of a thousand entries
// per core, and no rare huge answer pinned for good.
inline constexpr std::size_t kLargeBuffersKept = 8 * 1024 * 1024;
inline constexpr std::size_t kLargestBufferKept = 2 * 1024 * 1024;

// An empty string with room for at least `capacity` bytes: a kept buffer when one is large
// enough, else a new one.
std::string TakeLargeBuffer(std::size_t capacity);

// Keeps `buffer`'s room for a later TakeLargeBuffer when it is large and the kept ones leave
// room for it; frees it otherwise.
void GiveLargeBuffer(std::string&& buffer);

// Anonymous private mappings, kept the same way: a form part held in memory takes one, and a
// mapping new for every part faults all of its pages in again.
struct Mapping {
  char* data = nullptr;
  std::size_t length = 0;
};
// A kept mapping of at least `length` bytes, with its whole length; none when none fits.
std::optional<Mapping> TakeMapping(std::size_t length);
// Keeps the mapping for a later TakeMapping while the kept ones leave room for it; unmaps it
// otherwise.
void GiveMapping(Mapping m);

// `n` rounded up to whole pages.
std::size_t WholePages(std::size_t n);

// A mapping of at least `length` bytes, rounded up to whole pages, to be given back with
// GiveMapping: a kept one when one fits, else a new one, which takes pages only as they are
// written. None, with errno set, when no memory can be mapped.
std::optional<Mapping> TakeOrMapNew(std::size_t length);

// A block of bytes for a short, repeated use (a request body's read pieces): a large one is a
// kept mapping when one fits, handed back for the next block when this one goes, so a body read
// piece by piece into fresh memory does not fault every page in again; a small one comes from
// the heap. Its bytes start undefined. Throws std::bad_alloc when no memory can be had.
class ReusedBlock {
 public:
  ReusedBlock() = default;
  explicit ReusedBlock(std::size_t size);
  ~ReusedBlock();
  ReusedBlock(ReusedBlock&& other) noexcept;
  ReusedBlock& operator=(ReusedBlock&& other) noexcept;
  ReusedBlock(const ReusedBlock&) = delete;
  ReusedBlock& operator=(const ReusedBlock&) = delete;

  char* get() const { return heap_ ? heap_.get() : mapped_.data; }
  explicit operator bool() const { return get() != nullptr; }
  void reset();

 private:
  std::unique_ptr<char[]> heap_;  // a small block
  Mapping mapped_;                // a large one
};

// Frees every kept buffer and mapping (once the process is idle).
void DropLargeBuffers();

// The room of the buffers and mappings kept now.
std::size_t KeptLargeBufferBytes();

}  // namespace platform::memory
