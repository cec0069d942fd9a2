#include "platform/memory/allocator.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/memory/large_buffers.h"

namespace platform::memory {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr milliseconds kTick{1000};
// Less CPU than this in a tick is idle; more than kWorthTrimming since the last trim is enough
// work to have left free pages behind (a trim walks every arena, so it is not done for nothing).
constexpr milliseconds kIdleCpu{20};
constexpr milliseconds kWorthTrimming{200};
// Memory freed while idle (threads ending after the load, connections closed) is worth a trim
// of its own once this much more lies free than after the last one.
constexpr std::size_t kFreedWhileIdle = 512 * 1024;

nanoseconds processCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + nanoseconds(t.tv_nsec);
}

// Bytes free inside the arenas: what a trim may give back, rounded to whole pages.
std::size_t freeInArenas() { return mallinfo2().fordblks; }

void trimWhenIdle(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any wake;
  nanoseconds last = processCpu();
  nanoseconds sinceTrim{0};
  std::size_t freeAfterTrim = freeInArenas();
  std::unique_lock lock(m);
  for (;;) {
    // Nothing notifies: the wait ends with the tick or when the process exits.
    wake.wait_for(lock, stop, kTick, [] { return false; });
    if (stop.stop_requested()) return;
    const nanoseconds now = processCpu();
    const nanoseconds used = now - last;
    last = now;
    if (used >= kIdleCpu) {
      sinceTrim += used;
      continue;
    }
    if (sinceTrim >= kWorthTrimming || freeInArenas() >= freeAfterTrim + kFreedWhileIdle) {
      ReleaseFreeMemory();
      sinceTrim = nanoseconds{0};
      freeAfterTrim = freeInArenas();
      last = processCpu();  // the trim's own time is not work
    }
  }
}

// The registered releases; the lock is held while they run, so none runs once unregistered.
struct Releases {
  std::mutex mutex;
  std::vector<const std::function<void()>*> all;
};

Releases& releases() {
  static Releases r;
  return r;
}

}  // namespace

IdleRelease::IdleRelease(std::function<void()> release) : release_(std::move(release)) {
  Releases& r = releases();
  const std::lock_guard lock(r.mutex);
  r.all.push_back(&release_);
}

IdleRelease::~IdleRelease() {
  Releases& r = releases();
  const std::lock_guard lock(r.mutex);
  std::erase(r.all, &release_);
}

void BoundArenas(int arenas) {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, arenas);
}

void FixMmapThreshold() {
  constexpr int kThreshold = 128 * 1024;
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return;
  mallopt(M_MMAP_THRESHOLD, kThreshold);
}

void TrimArenaTopsAtOnce() {
  // A page: what a large free leaves at the top is given back down to the last page in use.
  constexpr int kThreshold = 4096;
  if (std::getenv("MALLOC_TOP_PAD_") == nullptr) mallopt(M_TOP_PAD, 0);
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) mallopt(M_TRIM_THRESHOLD, kThreshold);
}

void RestartWithoutThreadCaches(char** argv) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)argv;
#else
  constexpr const char* kTunables = "GLIBC_TUNABLES";
  if (std::getenv(kTunables) != nullptr) return;
  if (setenv(kTunables, "glibc.malloc.tcache_count=0", 1) != 0) return;
  execv("/proc/self/exe", argv);
  unsetenv(kTunables);  // no restart (no /proc, say): go on with the caches
#endif
}

void ReleaseFreeMemory() {
  {
    Releases& r = releases();
    const std::lock_guard lock(r.mutex);
    for (const auto* release : r.all) (*release)();
  }
  DropLargeBuffers();
  malloc_trim(0);
}

void StartIdleTrim() {
  static std::jthread trimmer(trimWhenIdle);
}

}  // namespace platform::memory
