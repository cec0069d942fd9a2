/*
 * Keeps a bounded pool of large string buffers and anonymous mappings behind one lock. Takers get
 * the smallest kept item that fits, and givers have theirs kept only while the 8 MiB total and 2
 * MiB per-item caps allow. Both kinds of item share one byte count, so buffers and mappings
 * compete for the same room. ReusedBlock draws a mapping for large sizes and hands it back
 * whenever it is reset, reassigned or destroyed. DropLargeBuffers empties the pool and frees
 * everything once the lock is let go.
 */
#include "platform/memory/large_buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace platform::memory {
namespace {

// The smallest of `items` with a size of at least `size`; end() when none has.
template <class T, class SizeOf>
typename std::vector<T>::iterator smallestFitting(std::vector<T>& items, std::size_t size,
                                                  SizeOf sizeOf) {
  auto best = items.end();
  for (auto it = items.begin(); it != items.end(); ++it) {
    // The strict < keeps the first of several equal sizes, and an item of exactly `size` counts as
    // fitting.
    if (sizeOf(*it) >= size && (best == items.end() || sizeOf(*it) < sizeOf(*best))) best = it;
  }
  return best;
}

std::size_t capacityOf(const std::string& s) { return s.capacity(); }
std::size_t lengthOf(const Mapping& m) { return m.length; }

class Kept {
 public:
  // When nothing fits, `out` stays empty and the reserve below allocates afresh; a kept buffer
  // larger than asked keeps its larger capacity.
  std::string take(std::size_t capacity) {
    std::string out;
    {
      const std::lock_guard lock(mutex_);
      // The smallest kept buffer that fits, so that the larger ones stay for larger answers.
      const auto best = smallestFitting(buffers_, capacity, capacityOf);
      if (best != buffers_.end()) {
        bytes_ -= best->capacity();
        out = std::move(*best);
        buffers_.erase(best);
      }
    }
    out.reserve(capacity);
    return out;
  }

  void give(std::string&& buffer) {
    const std::size_t size = buffer.capacity();
    // A small buffer is freed as `buffer` leaves scope. A kept one is cleared so that the next
    // take hands out an empty string.
    if (size < kLargeBuffer) return;
    std::string kept = std::move(buffer);
    kept.clear();
    const std::lock_guard lock(mutex_);
    if (!roomFor(size)) return;  // `kept` is freed after the lock
    bytes_ += size;
    buffers_.push_back(std::move(kept));
  }

  std::size_t bytes() {
    const std::lock_guard lock(mutex_);
    return bytes_;
  }

  std::optional<Mapping> takeMapping(std::size_t length) {
    const std::lock_guard lock(mutex_);
    const auto best = smallestFitting(mappings_, length, lengthOf);
    if (best == mappings_.end()) return std::nullopt;
    const Mapping m = *best;
    mappings_.erase(best);
    // The byte count drops when an item leaves the pool and rises when one joins, so it always
    // equals what the two vectors hold.
    bytes_ -= m.length;
    return m;
  }

  void giveMapping(Mapping m) {
    // An empty mapping, as from a moved-from or small ReusedBlock, is ignored, so reset may always
    // call this.
    if (m.data == nullptr) return;
    {
      const std::lock_guard lock(mutex_);
      if (roomFor(m.length)) {
        bytes_ += m.length;
        mappings_.push_back(m);
        return;
      }
    }
    ::munmap(m.data, m.length);
  }

  void drop() {
    // The swapped-out strings are freed when the function returns and the mappings are unmapped
    // below, both after the lock is released.
    std::vector<std::string> dropped;
    std::vector<Mapping> unmapped;
    {
      const std::lock_guard lock(mutex_);
      dropped.swap(buffers_);
      unmapped.swap(mappings_);
      bytes_ = 0;
    }
    for (const Mapping& m : unmapped) ::munmap(m.data, m.length);
  }

 private:
  // Under the lock.
  bool roomFor(std::size_t size) const {
    // With 7 MiB kept, a 1.5 MiB item is refused (8.5 MiB) while a 1 MiB one fits exactly;
    // anything over 2 MiB is never kept.
    return size <= kLargestBufferKept && bytes_ + size <= kLargeBuffersKept;
  }

  std::mutex mutex_;
  std::vector<std::string> buffers_;
  std::vector<Mapping> mappings_;
  std::size_t bytes_ = 0;  // of buffers and mappings together
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

std::string TakeLargeBuffer(std::size_t capacity) {
  if (capacity < kLargeBuffer) {
    std::string out;
    out.reserve(capacity);
    return out;
  }
  return kept().take(capacity);
}

void GiveLargeBuffer(std::string&& buffer) { kept().give(std::move(buffer)); }

std::optional<Mapping> TakeMapping(std::size_t length) { return kept().takeMapping(length); }

void GiveMapping(Mapping m) { kept().giveMapping(m); }

void DropLargeBuffers() { kept().drop(); }

std::size_t WholePages(std::size_t n) {
  // With 4096-byte pages: 5000 becomes 8192, 4096 stays 4096, and 0 stays 0.
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

std::optional<Mapping> TakeOrMapNew(std::size_t length) {
  // Rounding first gives every mapping a whole-page length, so kept and new ones are compared and
  // counted alike.
  length = WholePages(length);
  if (auto kept = TakeMapping(length)) return kept;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return std::nullopt;
  ::madvise(p, length, MADV_HUGEPAGE);
  return Mapping{static_cast<char*>(p), length};
}

ReusedBlock::ReusedBlock(std::size_t size) {
  if (size < kLargeBuffer) {
    // A zero size still allocates one byte, so get() is non-null and the block tests true.
    heap_ = std::make_unique_for_overwrite<char[]>(size == 0 ? 1 : size);
    return;
  }
  auto m = TakeOrMapNew(size);
  if (!m) throw std::bad_alloc();
  mapped_ = *m;
}

ReusedBlock::~ReusedBlock() { reset(); }

// The exchange leaves `other` with an empty mapping, so its destructor gives nothing back to the
// pool.
ReusedBlock::ReusedBlock(ReusedBlock&& other) noexcept
    : heap_(std::move(other.heap_)), mapped_(std::exchange(other.mapped_, {})) {}

ReusedBlock& ReusedBlock::operator=(ReusedBlock&& other) noexcept {
  if (this != &other) {
    reset();
    heap_ = std::move(other.heap_);
    mapped_ = std::exchange(other.mapped_, {});
  }
  return *this;
}

void ReusedBlock::reset() {
  heap_.reset();
  GiveMapping(std::exchange(mapped_, {}));
}

std::size_t KeptLargeBufferBytes() { return kept().bytes(); }

}  // namespace platform::memory
