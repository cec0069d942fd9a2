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
//
// Here: the writing thread's order (reading ahead, writing the blocks as they come back, the
// central directory); the blocks and their deflating are in zip_blocks.cpp, the records' bytes
// in zip_records.cpp.
#include "platform/archive/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <deque>

#include "platform/archive/detail/zip_blocks.h"
#include "platform/archive/detail/zip_records.h"

namespace platform::archive {
namespace {

// The central directory goes out in pieces of about this size.
constexpr std::size_t kDirectoryPiece = 64 * 1024;

}  // namespace

using namespace detail;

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
    putDirectoryEnd(piece, written.size(), size, start, offset);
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
