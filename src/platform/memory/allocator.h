// glibc's malloc gives each busy thread an arena of its own and keeps what is freed: with many
// request workers a burst of large answers leaves hundreds of MB resident long after it ended.
// The server bounds the arenas at start and hands free pages back once it goes quiet.
#pragma once

#include <functional>

namespace platform::memory {

// Caps the number of malloc arenas. Call before the threads start; a MALLOC_ARENA_MAX set in
// the environment wins.
void BoundArenas(int arenas);

// Gives blocks of 128 KiB and more mappings of their own, returned to the system when freed.
// glibc's threshold otherwise rises past the largest block freed so far, and from then on the
// large answers of a burst come from the arenas, where the small allocations made between them
// keep most of their pages resident after it. A MALLOC_MMAP_THRESHOLD_ set in the environment
// wins.
void FixMmapThreshold();

// Lets a large free hand the free pages at the top of its arena back at once. glibc keeps up
// to M_TOP_PAD plus M_TRIM_THRESHOLD (128 KiB each) free there, and malloc_trim gives back
// only the main arena's top: with a dozen arenas that is megabytes kept after a burst.
// MALLOC_TOP_PAD_ and MALLOC_TRIM_THRESHOLD_ set in the environment win.
void TrimArenaTopsAtOnce();

// glibc's per-thread caches keep up to seven freed blocks of every small size in each thread
// until it ends. In the threads a server keeps (its I/O loops, its warm workers) they pin
// pages of every arena after a burst, some 2 MiB that no trim can give back, and they save
// only a few nanoseconds an allocation against requests of tens of microseconds. They can be
// turned off only before the program starts, so this starts it again in place (the same
// process, arguments and descriptors) with GLIBC_TUNABLES turning them off. It returns when
// it did nothing: GLIBC_TUNABLES already set (by the operator, or by this restart; set it,
// even empty, to keep the caches), a sanitizer's allocator, or the restart failing. Call it
// first in main, before any thread starts.
void RestartWithoutThreadCaches(char** argv);

// Returns the free pages of every arena and the kept large buffers to the system, after
// running the releases registered below.
void ReleaseFreeMemory();

// Registers, for its lifetime, something ReleaseFreeMemory also lets go of: what a pool keeps
// for the next burst (idle connections past a few) is dropped once the process is idle. The
// release runs on the trimmer thread and must not wait on other work.
class IdleRelease {
 public:
  explicit IdleRelease(std::function<void()> release);
  ~IdleRelease();
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;

 private:
  std::function<void()> release_;
};

// Starts, once per process, a thread that releases free memory when the process has done real
// work and then stayed idle for a second (its CPU time hardly moved). It is joined at exit.
void StartIdleTrim();

}  // namespace platform::memory
