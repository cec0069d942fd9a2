#include "platform/archive/detail/zip_blocks.h"

#include <zlib.h>

#include <array>
#include <cmath>
#include <string_view>

#include "platform/archive/detail/zip_records.h"

namespace platform::archive {
namespace detail {
namespace {

// An entry is deflated only when its first block shrinks by at least this share (1/32).
constexpr std::size_t kWorthDeflating = 32;
// A first block whose bytes spread this evenly (bits per byte) has its start probed at
// Deflate's fastest level before the real one is spent on it: random or already compressed
// bytes rarely shrink, and Deflate spends more on them than on text.
constexpr double kHighEntropy = 7.5;
constexpr std::size_t kProbeMin = 4096;  // smaller blocks cost too little to probe
constexpr std::size_t kProbe = 16 * 1024;

// One Deflate state per thread and level, reset for each block.
class Deflater {
 public:
  explicit Deflater(int level) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Deflates `in` as the next piece of a raw stream that `dictionary` preceded: ended on a byte
  // boundary by a sync flush, or by the stream's end when `last`.
  bool Run(std::string_view dictionary, std::string_view in, bool last, std::string& out) {
    if (!ok_ || deflateReset(&z_) != Z_OK) return false;
    if (!dictionary.empty() &&
        deflateSetDictionary(&z_, bytes(dictionary), static_cast<uInt>(dictionary.size())) !=
            Z_OK) {
      return false;
    }
    resizeForOverwrite(out, deflateBound(&z_, static_cast<uLong>(in.size())) + 16);
    z_.next_in = const_cast<Bytef*>(bytes(in));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const int r = deflate(&z_, flush);
      if (r == Z_STREAM_END) break;
      if (r != Z_OK && r != Z_BUF_ERROR) return false;
      if (z_.avail_out != 0) {
        if (last || z_.avail_in != 0) return false;  // no progress with room left
        break;
      }
      const std::size_t used = out.size();
      out.resize(used * 2);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z_.avail_out = static_cast<uInt>(out.size() - used);
    }
    out.resize(out.size() - z_.avail_out);
    return true;
  }

 private:
  static const Bytef* bytes(std::string_view s) { return reinterpret_cast<const Bytef*>(s.data()); }

  z_stream z_{};
  bool ok_ = false;
};

bool shrinks(std::string_view output, std::string_view input) {
  return output.size() + input.size() / kWorthDeflating < input.size();
}

// The bytes' order-0 entropy in bits per byte: a bound on what Deflate's codes alone save.
double entropy(std::string_view in) {
  std::array<std::uint32_t, 256> counts{};
  for (const char c : in) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  const double n = static_cast<double>(in.size());
  for (const std::uint32_t k : counts) {
    if (k != 0) bits -= static_cast<double>(k) * std::log2(static_cast<double>(k) / n);
  }
  return bits / n;
}

// Whether a first block is plainly not worth deflating: its bytes spread evenly and even the
// fastest level does not shrink their start.
bool plainlyIncompressible(const Block& b) {
  if (b.input.size() < kProbeMin || entropy(b.input) < kHighEntropy) return false;
  thread_local Deflater probe(1);
  thread_local std::string probed;
  const std::string_view start = std::string_view(b.input).substr(0, kProbe);
  return probe.Run({}, start, true, probed) && !shrinks(probed, start);
}

// The first block decides the entry's mode: stored when Deflate does not shrink it.
void decide(Block& b) {
  bool stored = plainlyIncompressible(b);
  if (!stored) {
    thread_local Deflater deflater(Z_DEFAULT_COMPRESSION);
    if (!deflater.Run(b.dictionary, b.input, b.last, b.output)) {
      b.failed = true;
      return;
    }
    stored = !shrinks(b.output, b.input);
  }
  if (!stored) return;
  b.mode->stored.store(true, std::memory_order_release);
  // An entry that is all in this block is written as it is; a longer one stays Deflate.
  if (!b.last) {
    storeBlocks(b.input, false, b.output);
  }
}

// What is read ahead is held as output alone.
void letGoOfInput(Block& b) {
  b.buffers->Give(std::move(b.input));
  std::string().swap(b.input);
  std::string().swap(b.dictionary);
}

void compress(Block& b) {
  b.crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(b.input.data()), b.input.size()));
  if (b.first) return decide(b);
  // A later block of an entry known to be stored is copied, not deflated.
  if (b.mode->stored.load(std::memory_order_acquire)) {
    storeBlocks(b.input, b.last, b.output);
  } else {
    thread_local Deflater deflater(Z_DEFAULT_COMPRESSION);
    if (!deflater.Run(b.dictionary, b.input, b.last, b.output)) b.failed = true;
  }
  letGoOfInput(b);
}

void markDone(Block& b, Signal& signal) {
  {
    std::lock_guard lock(signal.mutex);
    b.done = true;
  }
  signal.ready.notify_one();
}

// Deflates a block, then, for an entry's first one, lets its held later blocks go. This thread
// takes the earliest itself: queued behind the blocks read since, the writer would wait on it
// while the other threads ran out of work. The pool outlives every task it runs.
void process(const std::shared_ptr<Block>& b, const std::shared_ptr<Signal>& signal,
             DeflatePool* pool) {
  compress(*b);
  if (!b->first) return markDone(*b, *signal);
  std::vector<std::shared_ptr<Block>> held;
  {
    std::lock_guard lock(b->mode->mutex);
    b->mode->decided = true;
    held.swap(b->mode->held);
  }
  for (std::size_t k = 1; k < held.size(); ++k) dispatch(std::move(held[k]), signal, pool);
  markDone(*b, *signal);
  if (!held.empty()) process(held.front(), signal, pool);
}

}  // namespace

void dispatch(std::shared_ptr<Block> b, const std::shared_ptr<Signal>& signal, DeflatePool* pool) {
  if (pool != nullptr && pool->Submit([b, signal, pool] { process(b, signal, pool); })) return;
  process(b, signal, pool);
}

}  // namespace detail

DeflatePool::DeflatePool(std::size_t threads)
    : threads_(threads == 0 ? 1 : threads),
      pool_(WorkerPool::Options{.threads = threads_, .startOnDemand = true}) {}

}  // namespace platform::archive
