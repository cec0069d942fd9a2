// The archive is cut into blocks: the writing thread reads each entry's bytes in order and
// hands every block to the deflate pool, up to a bounded look-ahead, then writes the blocks in
// order as they come back. Each block is deflated on its own, primed with the last 32 KiB
// before it as its dictionary and ended with a sync flush (the last one with the stream's end),
// so the pieces put together are the entry's one Deflate stream, nearly as small as when made
// in one go. An entry whose first block does not shrink is copied into stored Deflate blocks
// instead: still a Deflate stream, the one kind of entry that streaming readers let end in a
// data descriptor. The entry's checksum is the blocks' ones combined. An entry's later blocks
// wait for its first one's verdict before they go to the pool, so that no thread deflates bytes
// that are then stored.
#include "platform/archive/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace platform::archive {
namespace {

constexpr std::size_t kDictionary = 32 * 1024;  // Deflate's window
// An entry is deflated only when its first block shrinks by at least this share (1/32).
constexpr std::size_t kWorthDeflating = 32;
// The central directory goes out in pieces of about this size.
constexpr std::size_t kDirectoryPiece = 64 * 1024;
// A first block whose bytes spread this evenly (bits per byte) has its start probed at
// Deflate's fastest level before the real one is spent on it: random or already compressed
// bytes rarely shrink, and Deflate spends more on them than on text.
constexpr double kHighEntropy = 7.5;
constexpr std::size_t kProbeMin = 4096;  // smaller blocks cost too little to probe
constexpr std::size_t kProbe = 16 * 1024;
// What a block counts against the read-ahead at least, so that tiny entries cannot pile up.
constexpr std::size_t kBlockCharge = 4096;

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr unsigned kVersion = 20;                  // Deflate, folders
constexpr unsigned kVersionZip64 = 45;
constexpr unsigned kMadeBy = (3u << 8) | kVersionZip64;  // on Unix
constexpr unsigned kFlagDescriptor = 0x0008;       // sizes and checksum follow the data
constexpr unsigned kFlagUtf8 = 0x0800;
constexpr unsigned kStored = 0;
constexpr unsigned kDeflated = 8;
// Items carry no time into the archive: every entry is dated 1980-01-01 00:00, the first DOS
// date, with an extended timestamp field that holds no time.
constexpr unsigned kDosTime = 0;
constexpr unsigned kDosDate = (1u << 5) | 1u;
constexpr std::uint32_t kFileAttributes = 0100644u << 16;  // a regular file, rw-r--r--
constexpr std::uint32_t kMax32 = 0xffffffff;
constexpr std::uint64_t kMax16 = 0xffff;
constexpr unsigned kCommonExtraSize = 4 + 1 + 4 + 11;
constexpr unsigned kLocalZip64Size = 4 + 16;
// A stored Deflate block: a header byte, its length and the length's complement, then the bytes.
constexpr std::size_t kStoredBlockMax = 0xffff;
constexpr std::size_t kStoredBlockHeader = 5;

void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xffff);
  put16(out, (v >> 16) & 0xffff);
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, v & kMax32);
  put32(out, v >> 32);
}

// An extended timestamp with no times, and owner and group 0.
void putCommonExtra(std::string& out) {
  put16(out, 0x5455);
  put16(out, 1);
  out += '\0';
  put16(out, 0x7875);
  put16(out, 11);
  out += '\1';
  out += '\4';
  put32(out, 0);
  out += '\4';
  put32(out, 0);
}

unsigned flagsOf(std::string_view name, bool descriptor) {
  const unsigned flags = descriptor ? kFlagDescriptor : 0;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return flags | kFlagUtf8;
  }
  return flags;
}

// Whether a size in a header needs Zip64's 8 bytes: 0xffffffff itself marks a size held
// elsewhere.
bool needs64(std::uint64_t v) { return v >= kMax32; }

// Whether a data descriptor's sizes are 8 bytes wide. Readers go by one of two rules: Zip64
// fields in the local header, or a size past 0xffffffff; the writer makes both hold at once.
bool wideDescriptor(std::uint64_t size, std::uint64_t compressed) {
  return size > kMax32 || compressed > kMax32;
}

// What a local header says: the checksum and sizes when they are known before the data, or
// none, when a data descriptor follows it; `zip64` makes that descriptor's sizes 8 bytes wide.
struct LocalFields {
  unsigned method = 0;
  bool descriptor = false;
  bool zip64 = false;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
};

std::string localHeader(std::string_view name, const LocalFields& f) {
  std::string h;
  h.reserve(30 + name.size() + kCommonExtraSize + kLocalZip64Size);
  put32(h, kLocalSignature);
  put16(h, f.zip64 ? kVersionZip64 : kVersion);
  put16(h, flagsOf(name, f.descriptor));
  put16(h, f.method);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, f.crc);
  put32(h, f.zip64 ? kMax32 : f.compressed);
  put32(h, f.zip64 ? kMax32 : f.size);
  put16(h, name.size());
  put16(h, kCommonExtraSize + (f.zip64 ? kLocalZip64Size : 0));
  h += name;
  putCommonExtra(h);
  if (f.zip64) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, f.size);
    put64(h, f.compressed);
  }
  return h;
}

// The Deflate stream of `in` in stored blocks, ended as the stream's last block when `last`.
void storeBlocks(std::string_view in, bool last, std::string& out) {
  out.clear();
  out.reserve(in.size() + kStoredBlockHeader * (in.size() / kStoredBlockMax + 1));
  do {
    const std::size_t n = std::min(in.size(), kStoredBlockMax);
    out += (last && n == in.size()) ? '\1' : '\0';
    put16(out, n);
    put16(out, ~n & 0xffff);
    out.append(in.substr(0, n));
    in.remove_prefix(n);
  } while (!in.empty());
}

// The stored blocks' share of an entry of `size` bytes cut as the reading cuts it: a first
// block, full later blocks, then the rest (an empty last block when the bytes end on a block's
// end).
std::uint64_t storedOverhead(std::uint64_t size, std::uint64_t first, std::uint64_t block) {
  const auto framed = [](std::uint64_t n) {
    const std::uint64_t blocks = (n + kStoredBlockMax - 1) / kStoredBlockMax;
    return kStoredBlockHeader * std::max<std::uint64_t>(1, blocks);
  };
  if (size < first) return 0;  // one block: written as it is, no Deflate
  const std::uint64_t rest = size - first;
  return framed(first) + (rest / block) * framed(block) + framed(rest % block);
}

// What the central directory says of a written entry.
struct Written {
  std::string name;
  unsigned method = kDeflated;
  bool descriptor = false;
  bool zip64 = false;  // in the local header
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

void putCentral(std::string& out, const Written& w) {
  const bool bigSize = w.size >= kMax32;
  const bool bigCompressed = w.compressed >= kMax32;
  const bool bigOffset = w.offset >= kMax32;
  const unsigned zip64 = 8u * (unsigned{bigSize} + unsigned{bigCompressed} + unsigned{bigOffset});
  put32(out, kCentralSignature);
  put16(out, kMadeBy);
  put16(out, (zip64 != 0 || w.zip64) ? kVersionZip64 : kVersion);
  put16(out, flagsOf(w.name, w.descriptor));
  put16(out, w.method);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, w.crc);
  put32(out, bigCompressed ? kMax32 : w.compressed);
  put32(out, bigSize ? kMax32 : w.size);
  put16(out, w.name.size());
  put16(out, kCommonExtraSize + (zip64 != 0 ? 4 + zip64 : 0));
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, kFileAttributes);
  put32(out, bigOffset ? kMax32 : w.offset);
  out += w.name;
  putCommonExtra(out);
  if (zip64 != 0) {
    put16(out, 0x0001);
    put16(out, zip64);
    if (bigSize) put64(out, w.size);
    if (bigCompressed) put64(out, w.compressed);
    if (bigOffset) put64(out, w.offset);
  }
}

// Resizes without zeroing what the caller overwrites at once.
void resizeForOverwrite(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [](char*, std::size_t size) { return size; });
}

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

void dispatch(std::shared_ptr<Block> b, const std::shared_ptr<Signal>& signal, DeflatePool* pool);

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

// On a pool thread, or on this one when there is no pool or it is shut down.
void dispatch(std::shared_ptr<Block> b, const std::shared_ptr<Signal>& signal, DeflatePool* pool) {
  if (pool != nullptr && pool->Submit([b, signal, pool] { process(b, signal, pool); })) return;
  process(b, signal, pool);
}

}  // namespace

DeflatePool::DeflatePool(std::size_t threads)
    : threads_(threads == 0 ? 1 : threads),
      pool_(WorkerPool::Options{.threads = threads_, .startOnDemand = true}) {}

struct ZipWriter::State {
  ByteSink& sink;
  std::vector<ZipEntry> entries;
  std::shared_ptr<DeflatePool> pool;
  ZipOptions options;
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  std::shared_ptr<BlockBuffers> buffers = std::make_shared<BlockBuffers>();
  std::deque<std::shared_ptr<Block>> window;  // read, in order, not yet written
  std::size_t windowCharge = 0;               // what its blocks count against the read-ahead
  std::size_t readAhead = 0;                  // the most that may be read ahead, in bytes
  bool started = false;
  bool spent = false;

  // Reading: the entry being read and the bytes of it that the next block follows.
  std::size_t nextEntry = 0;
  std::size_t reading = 0;
  SourcePtr source;
  std::shared_ptr<EntryMode> mode;
  std::string tail;
  bool allRead = false;

  // Writing.
  std::uint64_t offset = 0;
  Written current;
  std::vector<Written> written;

  State(ByteSink& s, std::vector<ZipEntry> e, std::shared_ptr<DeflatePool> p, ZipOptions o)
      : sink(s), entries(std::move(e)), pool(std::move(p)), options(o) {
    if (options.firstBlock == 0) options.firstBlock = 1;
    if (options.block == 0) options.block = 1;
    if (options.lookAhead == 0) options.lookAhead = pool ? 3 * pool->Threads() : 1;
    readAhead = options.lookAhead * options.block;
  }

  std::expected<void, std::string> openNext() {
    ZipEntry& entry = entries[nextEntry];
    if (entry.name.empty() || entry.name.size() > kMax16) {
      return std::unexpected("zip entry " + entry.name + ": name empty or too long");
    }
    auto opened = entry.open();
    if (!opened) return std::unexpected(opened.error());
    source = std::move(*opened);
    mode = std::make_shared<EntryMode>();
    tail.clear();
    reading = nextEntry++;
    return {};
  }

  // Reads the next block of the entries and hands it to the pool.
  std::expected<void, std::string> readBlock() {
    const bool first = !source;
    if (first) {
      if (nextEntry == entries.size()) {
        allRead = true;
        return {};
      }
      if (auto opened = openNext(); !opened) return opened;
    }
    auto b = std::make_shared<Block>();
    b->buffers = buffers;
    b->entry = reading;
    b->first = first;
    b->mode = mode;
    const std::size_t want = first ? options.firstBlock : options.block;
    // Deflate's bound, or stored blocks' framing, is a little over the input; both buffers get
    // that room, so that either serves as the other later.
    const std::size_t room = want + want / 256 + 64;
    b->input = buffers->Take(room);
    b->output = buffers->Take(room);
    resizeForOverwrite(b->input, want);
    std::size_t got = 0;
    while (got < want) {
      auto n = source->Read(b->input.data() + got, want - got);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        b->last = true;
        break;
      }
      got += *n;
    }
    b->input.resize(got);
    b->size = got;
    b->dictionary = tail;
    tail.append(b->input, b->input.size() > kDictionary ? b->input.size() - kDictionary : 0);
    if (tail.size() > kDictionary) tail.erase(0, tail.size() - kDictionary);
    if (b->last) source.reset();
    submit(std::move(b));
    return {};
  }

  static std::size_t chargeOf(const Block& b) { return std::max(b.size, kBlockCharge); }

  // A later block waits for its entry's first one to decide, unless it has.
  void submit(std::shared_ptr<Block> b) {
    window.push_back(b);
    windowCharge += chargeOf(*b);
    if (!b->first) {
      std::lock_guard lock(b->mode->mutex);
      if (!b->mode->decided) {
        b->mode->held.push_back(std::move(b));
        return;
      }
    }
    dispatch(std::move(b), signal, pool.get());
  }

  std::expected<void, std::string> put(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (!sink.Write(bytes)) return std::unexpected(std::string("zip: the reader is gone"));
    offset += bytes.size();
    return {};
  }

  // The header of an entry, from its first block: with the checksum and sizes when that block
  // is the whole entry, else followed by a data descriptor whose width the record's size
  // decides.
  std::expected<void, std::string> writeHeader(const Block& b) {
    const bool stored = b.mode->stored.load(std::memory_order_acquire);
    current = Written{};
    current.name = entries[b.entry].name;
    current.offset = offset;
    LocalFields f;
    if (b.last) {
      f.method = stored ? kStored : kDeflated;
      f.crc = b.crc;
      f.size = b.input.size();
      f.compressed = stored ? b.input.size() : b.output.size();
      f.zip64 = needs64(f.size) || needs64(f.compressed);
    } else {
      const std::uint64_t size = entries[b.entry].size;
      const std::uint64_t overhead =
          stored ? storedOverhead(size, options.firstBlock, options.block) : 0;
      f.method = kDeflated;
      f.descriptor = true;
      f.zip64 = wideDescriptor(size, size + overhead);
    }
    current.method = f.method;
    current.descriptor = f.descriptor;
    current.zip64 = f.zip64;
    return put(localHeader(current.name, f));
  }

  // The data descriptor. An entry whose bytes fell on the other side of 4 GiB than its record's
  // size cannot be read by both rules, and ends the archive.
  std::expected<void, std::string> writeDescriptor() {
    const bool wide = wideDescriptor(current.size, current.compressed);
    if (wide != current.zip64) {
      return std::unexpected("zip entry " + current.name + ": " + std::to_string(current.size) +
                             " bytes, not the size its record gives");
    }
    std::string descriptor;
    put32(descriptor, kDescriptorSignature);
    put32(descriptor, current.crc);
    if (wide) {
      put64(descriptor, current.compressed);
      put64(descriptor, current.size);
    } else {
      put32(descriptor, current.compressed);
      put32(descriptor, current.size);
    }
    return put(descriptor);
  }

  std::expected<void, std::string> writeBlock(Block& b) {
    if (b.failed) return std::unexpected("zip entry " + entries[b.entry].name + ": deflate failed");
    if (b.first) {
      if (auto w = writeHeader(b); !w) return w;
    }
    // Only an entry that is its first block alone is stored as it is; a later block was held
    // until that block decided, so it was deflated or put in stored blocks as the entry is.
    const std::string& data = current.method == kStored ? b.input : b.output;
    if (auto w = put(data); !w) return w;
    current.crc = static_cast<std::uint32_t>(crc32_combine(current.crc, b.crc, b.size));
    current.size += b.size;
    current.compressed += data.size();
    if (!b.last) return {};
    if (current.descriptor) {
      if (auto w = writeDescriptor(); !w) return w;
    }
    written.push_back(std::move(current));
    return {};
  }

  std::expected<void, std::string> writeDirectory() {
    const std::uint64_t start = offset;
    std::string piece;
    for (const Written& w : written) {
      putCentral(piece, w);
      if (piece.size() >= kDirectoryPiece) {
        if (auto sent = put(piece); !sent) return sent;
        piece.clear();
      }
    }
    if (auto sent = put(piece); !sent) return sent;
    piece.clear();
    const std::uint64_t size = offset - start;
    const std::uint64_t count = written.size();
    if (count >= kMax16 || start >= kMax32 || size >= kMax32) {
      const std::uint64_t zip64End = offset;
      put32(piece, kZip64EndSignature);
      put64(piece, 44);  // the size of the rest of this record
      put16(piece, kMadeBy);
      put16(piece, kVersionZip64);
      put32(piece, 0);
      put32(piece, 0);
      put64(piece, count);
      put64(piece, count);
      put64(piece, size);
      put64(piece, start);
      put32(piece, kZip64LocatorSignature);
      put32(piece, 0);
      put64(piece, zip64End);
      put32(piece, 1);
    }
    put32(piece, kEndSignature);
    put16(piece, 0);
    put16(piece, 0);
    put16(piece, std::min(count, kMax16));
    put16(piece, std::min(count, kMax16));
    put32(piece, std::min<std::uint64_t>(size, kMax32));
    put32(piece, std::min<std::uint64_t>(start, kMax32));
    put16(piece, 0);
    return put(piece);
  }

  // A read that fails stops the reading, not the writing: what was read before it still goes
  // out, so the archive is cut where the failure is, as a reader one block at a time would.
  std::expected<void, std::string> run() {
    std::expected<void, std::string> read;
    for (;;) {
      while (read && !allRead && windowCharge < readAhead) read = readBlock();
      if (window.empty()) {
        if (!read) return read;
        break;
      }
      std::shared_ptr<Block> b = std::move(window.front());
      window.pop_front();
      windowCharge -= chargeOf(*b);
      {
        std::unique_lock lock(signal->mutex);
        signal->ready.wait(lock, [&] { return b->done; });
      }
      if (auto w = writeBlock(*b); !w) return w;
      // Done on the pool: its buffers serve the blocks read next.
      buffers->Give(std::move(b->output));
      buffers->Give(std::move(b->input));
    }
    return writeDirectory();
  }
};

ZipWriter::ZipWriter(ByteSink& sink, std::vector<ZipEntry> entries,
                     std::shared_ptr<DeflatePool> pool, ZipOptions options)
    : state_(std::make_unique<State>(sink, std::move(entries), std::move(pool), options)) {}

// Blocks still on the pool keep their own share of the state.
ZipWriter::~ZipWriter() = default;

std::expected<void, std::string> ZipWriter::Start() {
  if (state_->started) return {};
  state_->started = true;
  auto read = state_->readBlock();
  if (!read) state_->spent = true;  // a writer that could not start writes nothing
  return read;
}

std::expected<void, std::string> ZipWriter::Write() {
  if (state_->spent) return std::unexpected(std::string("zip: archive already written"));
  if (auto started = Start(); !started) return started;
  state_->spent = true;
  return state_->run();
}

}  // namespace platform::archive
