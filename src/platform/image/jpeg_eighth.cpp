#include "platform/image/jpeg_eighth.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

namespace platform::image {
namespace {

// Codes up to this long are found with one table look-up; longer ones by their length.
constexpr int kFastBits = 10;
constexpr int kMaxBlocksPerMcu = 10;
// Zero bytes after the data: more than one MCU can read (ten blocks of 64 codes of at most
// 16 + 15 bits) plus the 8 bytes of a load, so a decoder checks its bound once per MCU.
constexpr std::size_t kPadding = 4096;

struct Huffman {
  // Indexed by the next kFastBits bits: (size << 16) | (bits to skip << 8) | what the symbol
  // means; 0 for a longer code. In a DC table the skip is the code's length and the meaning
  // the size of the difference that follows. In an AC table the skip takes the coefficient's
  // bits (size of them) as well, and the meaning is how far the coefficient index moves: the
  // zeros before it and itself, 16 for a run of sixteen zeros, 0 for the end of the block.
  std::array<std::uint32_t, 1 << kFastBits> fast{};
  std::array<std::int32_t, 17> maxCode{};  // per length: the largest code, -1 for none
  std::array<std::int32_t, 17> offset{};   // per length: a code's symbol is symbols[code + offset]
  std::array<std::uint8_t, 256> symbols{};
  bool defined = false;
};

struct Component {
  int id = 0;
  int h = 1;  // sampling factors
  int v = 1;
  int quant = 0;
  int dcTable = 0;
  int acTable = 0;
};

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<Component> components;
  std::array<std::array<std::uint16_t, 64>, 4> quant{};  // in the data's (zigzag) order
  std::array<bool, 4> quantDefined{};
  std::array<Huffman, 4> dc{};
  std::array<Huffman, 4> ac{};
  bool jfif = false;
  bool adobe = false;
  std::size_t scanStart = 0;  // the first byte of the entropy-coded data
  std::size_t restartInterval = 0;  // MCUs from one restart marker to the next; 0 for none
};

// For a block that becomes 2x2 pixels, what each coefficient (by its index in the data, up to
// 79: an index pushed past 63 by a run lands on the last coefficient, as in the reference
// decoder) adds to each of the four, in units of 2^-13 of a sample.
using QuarterWeights = std::array<std::array<std::int32_t, 4>, 80>;
constexpr int kWeightBits = 13;

// How the blocks of one MCU are laid out and decoded. Each block leaves one value: its DC
// difference; a halved component's block (`quartered`) leaves four more: what its AC
// coefficients add to each quarter.
struct McuLayout {
  int blocks = 0;
  int values = 0;
  std::array<int, kMaxBlocksPerMcu> component{};
  std::array<int, kMaxBlocksPerMcu> dx{};  // the block's place within its component's share
  std::array<int, kMaxBlocksPerMcu> dy{};
  std::array<int, kMaxBlocksPerMcu> valueAt{};
  std::array<const Huffman*, kMaxBlocksPerMcu> dc{};
  std::array<const Huffman*, kMaxBlocksPerMcu> ac{};
  std::array<bool, 3> quartered{};
  std::array<QuarterWeights, 3> weights{};
  int mcusX = 0;
  int mcusY = 0;

  std::size_t mcus() const {
    return static_cast<std::size_t>(mcusX) * static_cast<std::size_t>(mcusY);
  }
  // Quartered blocks are rounded here, not as in the reference decoder (EighthPicture::Exact).
  bool exact() const { return std::ranges::none_of(quartered, [](bool q) { return q; }); }
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool Has(std::size_t n) const { return at_ + n <= bytes_.size(); }
  std::uint8_t Byte() { return bytes_[at_++]; }
  std::uint16_t Word() {
    const std::uint16_t w = static_cast<std::uint16_t>((bytes_[at_] << 8) | bytes_[at_ + 1]);
    at_ += 2;
    return w;
  }
  void Skip(std::size_t n) { at_ += n; }
  std::size_t At() const { return at_; }
  std::span<const std::uint8_t> Take(std::size_t n) {
    auto s = bytes_.subspan(at_, n);
    at_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// A symbol's look-up entry (see Huffman::fast).
constexpr std::uint32_t entryOf(int sym, int len, bool isAc) {
  if (!isAc) return static_cast<std::uint32_t>((len << 8) | sym);
  const int run = sym >> 4;
  const int size = sym & 15;
  const int meaning = size != 0 ? run + 1 : (run == 15 ? 16 : 0);
  return static_cast<std::uint32_t>((size << 16) | ((len + size) << 8) | meaning);
}

// A canonical Huffman table from its counts per length and its symbols; false for a table the
// reference decoder refuses too: a length whose codes reach its all-ones pattern.
bool buildHuffman(std::span<const std::uint8_t> counts, std::span<const std::uint8_t> symbols,
                  bool isAc, Huffman& h) {
  h = Huffman{};
  std::copy(symbols.begin(), symbols.end(), h.symbols.begin());
  std::int32_t code = 0;
  int index = 0;
  for (int len = 1; len <= 16; ++len, code <<= 1) {
    const int n = counts[static_cast<std::size_t>(len - 1)];
    h.maxCode[len] = -1;
    if (n == 0) continue;
    if (code + n >= (std::int32_t{1} << len)) return false;
    h.offset[len] = index - code;
    for (int i = 0; i < n; ++i, ++code, ++index) {
      if (len > kFastBits) continue;
      const std::uint32_t entry = entryOf(h.symbols[static_cast<std::size_t>(index)], len, isAc);
      const int first = code << (kFastBits - len);
      const int last = first + (1 << (kFastBits - len));
      for (int e = first; e < last; ++e) h.fast[static_cast<std::size_t>(e)] = entry;
    }
    h.maxCode[len] = code - 1;
  }
  h.defined = true;
  return true;
}

bool readHuffmanTables(Reader& r, std::size_t end, Frame& f) {
  while (r.At() < end) {
    if (r.At() + 17 > end) return false;
    const std::uint8_t tcth = r.Byte();
    const int cls = tcth >> 4;
    const int id = tcth & 15;
    if (cls > 1 || id > 3) return false;
    auto counts = r.Take(16);
    std::size_t total = 0;
    for (const auto c : counts) total += c;
    if (total > 256 || r.At() + total > end) return false;
    auto symbols = r.Take(total);
    if (!buildHuffman(counts, symbols, cls == 1, cls == 0 ? f.dc[id] : f.ac[id])) return false;
  }
  return r.At() == end;
}

bool readQuantTables(Reader& r, std::size_t end, Frame& f) {
  while (r.At() < end) {
    const std::uint8_t pqtq = r.Byte();
    const int precision = pqtq >> 4;
    const int id = pqtq & 15;
    // 16-bit tables are left to the reference decoder, which keeps them in 16-bit multipliers.
    if (precision != 0 || id > 3 || r.At() + 64 > end) return false;
    for (auto& q : f.quant[static_cast<std::size_t>(id)]) q = r.Byte();
    f.quantDefined[static_cast<std::size_t>(id)] = true;
  }
  return r.At() == end;
}

bool readFrame(Reader& r, std::size_t end, Frame& f) {
  if (!f.components.empty() || r.At() + 6 > end) return false;
  if (r.Byte() != 8) return false;
  f.height = r.Word();
  f.width = r.Word();
  const int n = r.Byte();
  // A height of 0 is given later (DNL); that, CMYK and two-component pictures are left alone.
  if (f.height == 0 || f.width == 0 || (n != 1 && n != 3)) return false;
  if (r.At() + static_cast<std::size_t>(3 * n) != end) return false;
  for (int i = 0; i < n; ++i) {
    Component c;
    c.id = r.Byte();
    const std::uint8_t hv = r.Byte();
    c.h = hv >> 4;
    c.v = hv & 15;
    c.quant = r.Byte();
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.quant > 3) return false;
    f.components.push_back(c);
  }
  return true;
}

// The scan header: one scan with every component, in the frame's order, sequential.
bool readScan(Reader& r, std::size_t end, Frame& f) {
  if (f.components.empty() || !r.Has(1)) return false;
  const std::size_t n = r.Byte();
  if (n != f.components.size() || r.At() + 2 * n + 3 != end) return false;
  for (auto& c : f.components) {
    if (r.Byte() != c.id) return false;
    const std::uint8_t tables = r.Byte();
    c.dcTable = tables >> 4;
    c.acTable = tables & 15;
    if (c.dcTable > 3 || c.acTable > 3) return false;
    if (!f.dc[static_cast<std::size_t>(c.dcTable)].defined ||
        !f.ac[static_cast<std::size_t>(c.acTable)].defined ||
        !f.quantDefined[static_cast<std::size_t>(c.quant)]) {
      return false;
    }
  }
  const int ss = r.Byte();
  const int se = r.Byte();
  const int a = r.Byte();
  return ss == 0 && se == 63 && a == 0;
}

bool startsWith(std::span<const std::uint8_t> s, std::string_view text) {
  return s.size() >= text.size() && std::memcmp(s.data(), text.data(), text.size()) == 0;
}

// The markers up to the scan; false for anything this decoder leaves to the reference one.
bool readHeader(std::span<const std::uint8_t> jpeg, Frame& f) {
  Reader r(jpeg);
  if (!r.Has(2) || r.Byte() != 0xFF || r.Byte() != 0xD8) return false;
  for (;;) {
    if (!r.Has(2) || r.Byte() != 0xFF) return false;
    std::uint8_t marker = r.Byte();
    while (marker == 0xFF && r.Has(1)) marker = r.Byte();
    if (!r.Has(2)) return false;
    const std::size_t length = r.Word();
    if (length < 2 || !r.Has(length - 2)) return false;
    const std::size_t end = r.At() + length - 2;
    bool ok = true;
    switch (marker) {
      case 0xC0:
      case 0xC1:
        ok = readFrame(r, end, f);
        break;
      case 0xC4:
        ok = readHuffmanTables(r, end, f);
        break;
      case 0xDB:
        ok = readQuantTables(r, end, f);
        break;
      case 0xDD:
        ok = length == 4;
        if (ok) f.restartInterval = r.Word();
        break;
      case 0xDA:
        if (!readScan(r, end, f)) return false;
        f.scanStart = end;
        return true;
      case 0xE0:
        // As the reference decoder, a JFIF segment counts only with its fourteen bytes.
        f.jfif = f.jfif || (length - 2 >= 14 &&
                            startsWith(r.Take(length - 2), std::string_view("JFIF\0", 5)));
        break;
      case 0xEE:
        // Adobe's marker may say the three components are RGB, or CMYK's transform.
        f.adobe = f.adobe || startsWith(r.Take(length - 2), "Adobe");
        break;
      default:
        // Other application segments and comments carry no pixels; any other marker is a
        // coding (progressive, arithmetic, lossless, hierarchical) not taken here.
        ok = (marker >= 0xE1 && marker <= 0xEF) || marker == 0xFE;
        break;
    }
    if (!ok || r.At() > end) return false;
    r.Skip(end - r.At());
  }
}

// The entropy-coded data without its stuffed zero bytes and restart markers, then kPadding
// zero bytes, and where each restart interval starts in it.
struct EntropyData {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> intervals;
  std::uint64_t bits() const { return std::uint64_t{8} * (bytes.size() - kPadding); }
};

// Empty unless the data ends at the end-of-image marker, with restart markers only where the
// frame has restart intervals, numbered in turn.
EntropyData unstuff(std::span<const std::uint8_t> jpeg, const Frame& f) {
  EntropyData out;
  out.bytes.reserve(jpeg.size() - f.scanStart + kPadding);
  out.intervals.push_back(0);
  const std::uint8_t* p = jpeg.data() + f.scanStart;
  const std::uint8_t* const end = jpeg.data() + jpeg.size();
  for (;;) {
    const auto* ff = static_cast<const std::uint8_t*>(std::memchr(p, 0xFF, end - p));
    if (ff == nullptr) return {};  // no end-of-image marker: truncated
    out.bytes.insert(out.bytes.end(), p, ff);
    p = ff + 1;
    while (p < end && *p == 0xFF) ++p;  // fill bytes
    if (p == end) return {};
    const std::uint8_t marker = *p++;
    if (marker == 0x00) {
      out.bytes.push_back(0xFF);
      continue;
    }
    if (marker == 0xD9) break;
    const auto expected = static_cast<std::uint8_t>(0xD0 + (out.intervals.size() - 1) % 8);
    if (f.restartInterval == 0 || marker != expected) return {};  // or a further scan's marker
    out.intervals.push_back(out.bytes.size());
  }
  out.bytes.resize(out.bytes.size() + kPadding, 0);
  return out;
}

// Reads the bit stream at any bit position, 57 or more valid bits at the top of a word.
inline std::uint64_t window(const std::uint8_t* data, std::uint64_t pos) {
  std::uint64_t w;
  std::memcpy(&w, data + (pos >> 3), sizeof w);
  return std::byteswap(w) << (pos & 7);
}

// The symbol's entry (see Huffman::fast) for the bits at the top of w; 0 for no code.
inline std::uint32_t lookUp(const Huffman& h, std::uint64_t w, bool isAc) {
  const std::uint32_t e = h.fast[static_cast<std::size_t>(w >> (64 - kFastBits))];
  if (e != 0) return e;
  for (int len = kFastBits + 1; len <= 16; ++len) {
    const auto code = static_cast<std::int32_t>(w >> (64 - len));
    if (code <= h.maxCode[len]) {
      return entryOf(h.symbols[static_cast<std::size_t>(code + h.offset[len])], len, isAc);
    }
  }
  return 0;
}

inline int extend(std::int32_t bits, int size) {
  return bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits;
}

// The DC code and difference at pos; false on a pattern that is no code or a difference wider
// than 8-bit samples allow. `used` is how many bits of w they took.
inline bool decodeDc(const Huffman& dc, std::uint64_t w, int& used, std::int32_t& diff) {
  const std::uint32_t e = lookUp(dc, w, false);
  if (e == 0) return false;
  const int size = static_cast<int>(e & 0xFF);
  if (size > 11) return false;
  used = static_cast<int>((e >> 8) & 0xFF);
  diff = 0;
  if (size != 0) {
    diff = extend(static_cast<std::int32_t>((w << used) >> (64 - size)), size);
    used += size;
  }
  return true;
}

// One block: its DC difference into out[0]. Its AC coefficients are skipped, or, for a block
// that becomes 2x2 pixels (`Quartered`), read for what they add to each quarter (out[1..4]).
// False on a bit pattern that is no code, or a DC difference wider than 8-bit samples allow,
// with pos at that pattern.
template <bool Quartered>
inline bool decodeBlock(const std::uint8_t* data, std::uint64_t& pos, const Huffman& dc,
                        const Huffman& ac, const QuarterWeights& weights, std::int32_t* out) {
  std::uint64_t w = window(data, pos);
  int used = 0;
  if (!decodeDc(dc, w, used, out[0])) return false;
  // A look-up needs 16 of the window's 57 valid bits; what it skips need not be in it, unless
  // the coefficient's own bits are read too (a code and its bits take 31 at most).
  constexpr int kRefillPast = 57 - (Quartered ? 31 : 16);
  [[maybe_unused]] std::array<std::int64_t, 4> sum{};
  for (int k = 1; k < 64;) {
    if (used > kRefillPast) {
      pos += static_cast<std::uint64_t>(used);
      w = window(data, pos);
      used = 0;
    }
    const std::uint64_t at = w << used;
    const std::uint32_t a = lookUp(ac, at, true);
    if (a == 0) {
      pos += static_cast<std::uint64_t>(used);
      return false;
    }
    const int skip = static_cast<int>((a >> 8) & 0xFF);
    const int step = static_cast<int>(a & 0xFF);
    used += skip;
    if (step == 0) break;
    if constexpr (Quartered) {
      if (const int size = static_cast<int>(a >> 16); size != 0) {
        const auto bits = static_cast<std::int32_t>((at << (skip - size)) >> (64 - size));
        const int value = extend(bits, size);
        const auto& weight = weights[static_cast<std::size_t>(k + step - 1)];
        for (std::size_t q = 0; q < 4; ++q) sum[q] += std::int64_t{value} * weight[q];
      }
    }
    k += step;
  }
  pos += static_cast<std::uint64_t>(used);
  if constexpr (Quartered) {
    // Past this a quarter's sample is clipped whatever its DC: the sum is kept in 32 bits.
    constexpr std::int64_t kBound = std::int64_t{1} << 30;
    for (std::size_t q = 0; q < 4; ++q) {
      out[q + 1] = static_cast<std::int32_t>(std::clamp(sum[q], -kBound, kBound));
    }
  }
  return true;
}

// One MCU's blocks; on failure pos is at the pattern that is no code.
inline bool decodeMcu(const McuLayout& m, const std::uint8_t* data, std::uint64_t& pos,
                      std::int32_t* values) {
  for (std::size_t b = 0; b < static_cast<std::size_t>(m.blocks); ++b) {
    std::int32_t* out = values + m.valueAt[b];
    const auto c = static_cast<std::size_t>(m.component[b]);
    const bool decoded =
        m.quartered[c] ? decodeBlock<true>(data, pos, *m.dc[b], *m.ac[b], m.weights[c], out)
                       : decodeBlock<false>(data, pos, *m.dc[b], *m.ac[b], m.weights[c], out);
    if (!decoded) return false;
  }
  return true;
}

// What a piece found: the bit position of each MCU it decoded and the MCU's values.
struct Piece {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;     // it stops at the first MCU starting at or past this
  std::uint64_t stopped = 0;  // where that MCU starts
  std::vector<std::uint64_t> starts;
  std::vector<std::int32_t> values;
};

// Decodes from a guess: wherever a bit pattern is no code the guess was wrong, and decoding
// starts again one bit past that pattern, forgetting what it found so far. Each new start is
// past everything read before, so data made to fail everywhere costs one pass, not one per bit.
void decodePiece(const McuLayout& m, std::span<const std::uint8_t> data, std::uint64_t limitBits,
                 Piece& p) {
  std::uint64_t pos = p.begin;
  const auto nv = static_cast<std::size_t>(m.values);
  std::size_t at = 0;  // values in use: one MCU's for each start
  while (pos < p.end && pos < limitBits) {
    const std::uint64_t start = pos;
    if (p.values.size() < at + nv) p.values.resize(std::max(at + nv, 2 * p.values.size()));
    if (!decodeMcu(m, data.data(), pos, p.values.data() + at)) {
      p.starts.clear();
      at = 0;
      pos += 1;
      continue;
    }
    p.starts.push_back(start);
    at += nv;
  }
  p.values.resize(at);
  p.stopped = pos;
}

// A run of consecutive MCUs' values, in order.
struct Span {
  const std::int32_t* values;
  std::size_t mcus;
};

// Follows the data from its first bit, MCU by MCU, and takes each piece's findings from the
// first MCU where the two agree: from there on the piece decoded what this would have. MCUs
// decoded here go into `own`. Empty when the data is damaged or too short.
std::vector<Span> stitch(const McuLayout& m, std::span<const std::uint8_t> data,
                         std::uint64_t dataBits, std::vector<Piece>& pieces,
                         std::vector<std::int32_t>& own) {
  const std::size_t total = m.mcus();
  const auto nv = static_cast<std::size_t>(m.values);
  struct Taken {
    bool own;
    std::size_t piece;
    std::size_t from;
    std::size_t mcus;
  };
  std::vector<Taken> taken;
  std::size_t mcu = 0;
  std::uint64_t pos = 0;
  auto decodeOwn = [&]() {
    if (pos >= dataBits) return false;
    const std::size_t at = own.size();
    own.resize(at + nv);
    if (!decodeMcu(m, data.data(), pos, own.data() + at)) return false;
    if (!taken.empty() && taken.back().own) {
      ++taken.back().mcus;
    } else {
      taken.push_back({true, 0, at / nv, 1});
    }
    ++mcu;
    return true;
  };
  for (std::size_t t = 0; t < pieces.size() && mcu < total; ++t) {
    const Piece& p = pieces[t];
    std::size_t j = 0;
    while (mcu < total) {
      while (j < p.starts.size() && p.starts[j] < pos) ++j;
      if (j < p.starts.size() && p.starts[j] == pos) {
        const std::size_t count = std::min(p.starts.size() - j, total - mcu);
        taken.push_back({false, t, j, count});
        mcu += count;
        pos = j + count < p.starts.size() ? p.starts[j + count] : p.stopped;
        break;
      }
      if (j == p.starts.size() && pos >= p.stopped) break;  // nothing of it to take
      if (!decodeOwn()) return {};
    }
  }
  while (mcu < total) {
    if (!decodeOwn()) return {};
  }
  // Every bit read must be the data's, and no more than a byte's padding left over.
  if (pos > dataBits || dataBits - pos >= 8) return {};
  std::vector<Span> spans;
  spans.reserve(taken.size());
  for (const Taken& k : taken) {
    const std::int32_t* base = k.own ? own.data() : pieces[k.piece].values.data();
    spans.push_back({base + k.from * nv, k.mcus});
  }
  return spans;
}

// Restart intervals start on byte boundaries with the DC predictions reset: each is decoded
// on its own, the pieces taking runs of whole intervals. Empty when one is damaged, too short
// or too long, or the markers are not one fewer than the intervals.
std::vector<Span> decodeIntervals(const McuLayout& m, const EntropyData& data,
                                  std::size_t interval, std::size_t pieces,
                                  const platform::TaskBatchRunner& helpers,
                                  std::vector<std::vector<std::int32_t>>& values) {
  const std::size_t total = m.mcus();
  const std::size_t count = data.intervals.size();
  if (count != (total + interval - 1) / interval) return {};
  const auto nv = static_cast<std::size_t>(m.values);
  const std::size_t n = std::min(pieces, count);
  values.assign(n, {});
  std::vector<char> failed(n, 0);
  std::vector<platform::BatchTask> tasks;
  tasks.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    tasks.emplace_back([&, t] {
      const std::size_t first = count * t / n;
      const std::size_t last = count * (t + 1) / n;
      const std::size_t firstMcu = first * interval;
      const std::size_t mcus = std::min(last * interval, total) - firstMcu;
      try {
        values[t].resize(mcus * nv);
      } catch (...) {
        failed[t] = 1;
        return;
      }
      std::size_t mcu = 0;
      for (std::size_t i = first; i < last; ++i) {
        std::uint64_t pos = std::uint64_t{8} * data.intervals[i];
        const std::uint64_t endBits =
            i + 1 < count ? std::uint64_t{8} * data.intervals[i + 1] : data.bits();
        const std::size_t upTo = std::min((i + 1) * interval, total) - firstMcu;
        for (; mcu < upTo; ++mcu) {
          if (pos >= endBits || !decodeMcu(m, data.bytes.data(), pos, &values[t][mcu * nv])) {
            failed[t] = 1;
            return;
          }
        }
        // The interval's last byte is padded with at most 7 bits.
        if (pos > endBits || endBits - pos >= 8) {
          failed[t] = 1;
          return;
        }
      }
    });
  }
  helpers.Run(std::move(tasks));
  std::vector<Span> spans;
  for (std::size_t t = 0; t < n; ++t) {
    if (failed[t] != 0) return {};
    spans.push_back({values[t].data(), values[t].size() / nv});
  }
  return spans;
}

// Where each coefficient, by its index in the data, sits in its block: row (vertical
// frequency) * 8 + column.
constexpr std::array<int, 64> kNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Each quarter of a block is the mean of its 4x4 samples of the block's inverse DCT; a
// coefficient adds its dequantised value times the mean of its two cosines over the quarter.
QuarterWeights quarterWeights(const std::array<std::uint16_t, 64>& quant) {
  const double pi = std::acos(-1.0);
  std::array<std::array<double, 2>, 8> mean{};  // per frequency, over the first and last 4
  for (std::size_t u = 0; u < 8; ++u) {
    for (std::size_t half = 0; half < 2; ++half) {
      double sum = 0;
      for (std::size_t x = 4 * half; x < 4 * half + 4; ++x) {
        sum += std::cos(static_cast<double>((2 * x + 1) * u) * pi / 16);
      }
      mean[u][half] = sum / 4;
    }
  }
  QuarterWeights w{};
  for (std::size_t k = 0; k < w.size(); ++k) {
    const std::size_t at = std::min<std::size_t>(k, 63);
    const auto natural = static_cast<std::size_t>(kNatural[at]);
    const std::size_t u = natural % 8;
    const std::size_t v = natural / 8;
    const double cu = u == 0 ? 1 / std::sqrt(2.0) : 1;
    const double cv = v == 0 ? 1 / std::sqrt(2.0) : 1;
    for (std::size_t q = 0; q < 4; ++q) {
      const double weight = 0.25 * cu * cv * mean[u][q % 2] * mean[v][q / 2] * quant[at];
      w[k][q] = static_cast<std::int32_t>(std::lround(weight * (1 << kWeightBits)));
    }
  }
  return w;
}

int maxOf(const Frame& f, int Component::*factor) {
  int most = 1;
  for (const auto& c : f.components) most = std::max(most, c.*factor);
  return most;
}

// A component halved both ways against the largest: its blocks become 2x2 pixels.
bool isQuartered(const Frame& f, const Component& c) {
  return f.components.size() > 1 && maxOf(f, &Component::h) == 2 * c.h &&
         maxOf(f, &Component::v) == 2 * c.v;
}

McuLayout layoutOf(const Frame& f) {
  McuLayout m;
  const int hMax = maxOf(f, &Component::h);
  const int vMax = maxOf(f, &Component::v);
  auto place = [&](int component, int dx, int dy) {
    const auto b = static_cast<std::size_t>(m.blocks++);
    const auto ci = static_cast<std::size_t>(component);
    const Component& c = f.components[ci];
    m.component[b] = component;
    m.dx[b] = dx;
    m.dy[b] = dy;
    m.valueAt[b] = m.values;
    m.values += m.quartered[ci] ? 5 : 1;
    m.dc[b] = &f.dc[static_cast<std::size_t>(c.dcTable)];
    m.ac[b] = &f.ac[static_cast<std::size_t>(c.acTable)];
  };
  if (f.components.size() == 1) {
    // One component is not interleaved: an MCU is one block of it.
    const Component& c = f.components[0];
    const int w = (f.width * c.h + hMax - 1) / hMax;
    const int h = (f.height * c.v + vMax - 1) / vMax;
    m.mcusX = (w + 7) / 8;
    m.mcusY = (h + 7) / 8;
    place(0, 0, 0);
    return m;
  }
  m.mcusX = (f.width + 8 * hMax - 1) / (8 * hMax);
  m.mcusY = (f.height + 8 * vMax - 1) / (8 * vMax);
  for (std::size_t ci = 0; ci < f.components.size(); ++ci) {
    const Component& c = f.components[ci];
    if (isQuartered(f, c)) {
      m.quartered[ci] = true;
      m.weights[ci] = quarterWeights(f.quant[static_cast<std::size_t>(c.quant)]);
    }
    for (int y = 0; y < c.v; ++y) {
      for (int x = 0; x < c.h; ++x) {
        if (m.blocks == kMaxBlocksPerMcu) return McuLayout{};
        place(static_cast<int>(ci), x, y);
      }
    }
  }
  return m;
}

inline std::uint8_t clampSample(std::int64_t v) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
}

// How many pixels a component's block becomes across (and down): 1, or 2 when quartered.
std::size_t blockSide(const McuLayout& m, std::size_t c) { return m.quartered[c] ? 2 : 1; }

// The pixels of each component: a block's DC coefficient is the running sum of the differences,
// kept in 16 bits as the reference decoder keeps coefficients, dequantised and scaled as a 1x1
// inverse DCT, or with what the AC coefficients add to each quarter.
std::vector<std::vector<std::uint8_t>> blockPixels(const Frame& f, const McuLayout& m,
                                                   const std::vector<Span>& spans) {
  std::size_t index = 0;  // of the MCU, for the restarts
  const std::size_t n = f.components.size();
  std::vector<std::vector<std::uint8_t>> planes(n);
  std::array<std::size_t, 3> stride{};
  std::array<std::size_t, 3> shareW{};
  std::array<std::size_t, 3> shareH{};
  std::array<std::int64_t, 3> quant{};
  for (std::size_t c = 0; c < n; ++c) {
    const Component& comp = f.components[c];
    shareW[c] = static_cast<std::size_t>(n == 1 ? 1 : comp.h);
    shareH[c] = static_cast<std::size_t>(n == 1 ? 1 : comp.v);
    stride[c] = static_cast<std::size_t>(m.mcusX) * shareW[c] * blockSide(m, c);
    planes[c].resize(stride[c] * static_cast<std::size_t>(m.mcusY) * shareH[c] * blockSide(m, c));
    quant[c] = f.quant[static_cast<std::size_t>(comp.quant)][0];
  }
  constexpr std::int64_t kHalf = std::int64_t{1} << (kWeightBits - 1);
  std::array<std::uint16_t, 3> pred{};
  std::size_t mx = 0;
  std::size_t my = 0;
  for (const Span& s : spans) {
    const std::int32_t* mcu = s.values;
    for (std::size_t i = 0; i < s.mcus; ++i, mcu += m.values, ++index) {
      if (f.restartInterval != 0 && index % f.restartInterval == 0) pred = {};
      for (std::size_t b = 0; b < static_cast<std::size_t>(m.blocks); ++b) {
        const std::int32_t* v = mcu + m.valueAt[b];
        const auto c = static_cast<std::size_t>(m.component[b]);
        pred[c] = static_cast<std::uint16_t>(pred[c] + static_cast<std::uint16_t>(v[0]));
        const std::int64_t coef = static_cast<std::int16_t>(pred[c]) * quant[c];
        const std::size_t side = blockSide(m, c);
        const std::size_t x = (mx * shareW[c] + static_cast<std::size_t>(m.dx[b])) * side;
        const std::size_t y = (my * shareH[c] + static_cast<std::size_t>(m.dy[b])) * side;
        std::uint8_t* at = planes[c].data() + y * stride[c] + x;
        if (side == 1) {
          *at = clampSample(((coef + 4) >> 3) + 128);
          continue;
        }
        const std::int64_t dc = coef << (kWeightBits - 3);
        at[0] = clampSample(((dc + v[1] + kHalf) >> kWeightBits) + 128);
        at[1] = clampSample(((dc + v[2] + kHalf) >> kWeightBits) + 128);
        at[stride[c]] = clampSample(((dc + v[3] + kHalf) >> kWeightBits) + 128);
        at[stride[c] + 1] = clampSample(((dc + v[4] + kHalf) >> kWeightBits) + 128);
      }
      if (++mx == static_cast<std::size_t>(m.mcusX)) {
        mx = 0;
        ++my;
      }
    }
  }
  return planes;
}

// YCbCr to RGB in 16-bit fixed point, rounded as JFIF decoders do.
struct ColourTables {
  std::array<int, 256> crR{};
  std::array<int, 256> cbB{};
  std::array<int, 256> crG{};
  std::array<int, 256> cbG{};
};

constexpr int fixed(double x) { return static_cast<int>(x * 65536.0 + 0.5); }

constexpr ColourTables makeColourTables() {
  ColourTables t;
  constexpr int kHalf = 1 << 15;
  for (int i = 0; i < 256; ++i) {
    const int x = i - 128;
    t.crR[static_cast<std::size_t>(i)] = (fixed(1.40200) * x + kHalf) >> 16;
    t.cbB[static_cast<std::size_t>(i)] = (fixed(1.77200) * x + kHalf) >> 16;
    t.crG[static_cast<std::size_t>(i)] = -fixed(0.71414) * x;
    t.cbG[static_cast<std::size_t>(i)] = -fixed(0.34414) * x + kHalf;
  }
  return t;
}

constexpr ColourTables kColour = makeColourTables();

EighthPicture assemble(const Frame& f, const McuLayout& m,
                       const std::vector<std::vector<std::uint8_t>>& planes) {
  EighthPicture out;
  out.Width = f.width / 8;
  out.Height = f.height / 8;
  const auto w = static_cast<std::size_t>(out.Width);
  const auto h = static_cast<std::size_t>(out.Height);
  if (w == 0 || h == 0) return out;
  if (f.components.size() == 1) {
    out.Bands = 1;
    out.Pixels.resize(w * h);
    const std::size_t stride = static_cast<std::size_t>(m.mcusX);
    for (std::size_t y = 0; y < h; ++y) {
      std::memcpy(out.Pixels.data() + y * w, planes[0].data() + y * stride, w);
    }
    return out;
  }
  const auto hMax = static_cast<std::size_t>(maxOf(f, &Component::h));
  const auto vMax = static_cast<std::size_t>(maxOf(f, &Component::v));
  std::array<std::size_t, 3> fx{};
  std::array<std::size_t, 3> fy{};
  std::array<std::size_t, 3> stride{};
  for (std::size_t c = 0; c < 3; ++c) {
    const auto across = static_cast<std::size_t>(f.components[c].h) * blockSide(m, c);
    const auto down = static_cast<std::size_t>(f.components[c].v) * blockSide(m, c);
    fx[c] = hMax / across;
    fy[c] = vMax / down;
    stride[c] = static_cast<std::size_t>(m.mcusX) * across;
  }
  out.Bands = 3;
  out.Pixels.resize(w * h * 3);
  std::uint8_t* o = out.Pixels.data();
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* yr = planes[0].data() + (y / fy[0]) * stride[0];
    const std::uint8_t* cbr = planes[1].data() + (y / fy[1]) * stride[1];
    const std::uint8_t* crr = planes[2].data() + (y / fy[2]) * stride[2];
    for (std::size_t x = 0; x < w; ++x, o += 3) {
      const int luma = yr[x / fx[0]];
      const std::size_t cb = cbr[x / fx[1]];
      const std::size_t cr = crr[x / fx[2]];
      o[0] = clampSample(luma + kColour.crR[cr]);
      o[1] = clampSample(luma + ((kColour.cbG[cb] + kColour.crG[cr]) >> 16));
      o[2] = clampSample(luma + kColour.cbB[cb]);
    }
  }
  return out;
}

// Whether the pixels can be made here: grey or YCbCr, and components that are either repeated
// to the largest's size (as the reference decoder does unless a share is halved both ways) or
// halved both ways, whose blocks become 2x2 pixels (4:2:0 chroma).
bool samplingTaken(const Frame& f) {
  if (f.components.size() == 1) return true;
  // RGB without a colour transform, or told so by component IDs, is left alone.
  if (f.adobe) return false;
  if (!f.jfif && f.components[0].id == 'R' && f.components[1].id == 'G' &&
      f.components[2].id == 'B') {
    return false;
  }
  const int hMax = maxOf(f, &Component::h);
  const int vMax = maxOf(f, &Component::v);
  if (f.components[0].h != hMax || f.components[0].v != vMax) return false;
  for (const auto& c : f.components) {
    if (hMax % c.h != 0 || vMax % c.v != 0) return false;
    const bool scaledUp = hMax % (2 * c.h) == 0 && vMax % (2 * c.v) == 0;
    // A quarter or less of the largest each way is scaled up by more than this decoder does.
    if (scaledUp && !isQuartered(f, c)) return false;
  }
  return true;
}

// Without restart markers: pieces decoded from guesses, then stitched.
std::vector<Span> decodeInPieces(const McuLayout& m, std::span<const std::uint8_t> data,
                                 std::uint64_t dataBits, std::size_t n,
                                 const platform::TaskBatchRunner& helpers,
                                 std::vector<Piece>& found, std::vector<std::int32_t>& own) {
  const std::size_t total = m.mcus();
  found.resize(n);
  // A piece's share of the MCUs and some more, as it may start late and end late; its room is
  // made on its own thread.
  const std::size_t share = total / n + total / (8 * n) + 16;
  std::vector<platform::BatchTask> tasks;
  tasks.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    tasks.emplace_back([&, t, share] {
      Piece& p = found[t];
      p.begin = dataBits * t / n;
      p.end = dataBits * (t + 1) / n;
      try {
        p.starts.reserve(share);
        p.values.resize(share * static_cast<std::size_t>(m.values));
        decodePiece(m, data, dataBits, p);
      } catch (...) {  // out of memory: the piece is decoded in order instead
        p = Piece{};
      }
    });
  }
  helpers.Run(std::move(tasks));
  return stitch(m, data, dataBits, found, own);
}

}  // namespace

std::optional<EighthPicture> DecodeJpegEighth(std::span<const std::uint8_t> jpeg,
                                              const EighthDecoding& how,
                                              const platform::TaskBatchRunner& helpers) {
  Frame f;
  if (!readHeader(jpeg, f)) return std::nullopt;
  if (!samplingTaken(f)) return std::nullopt;
  const McuLayout m = layoutOf(f);
  if (m.blocks == 0) return std::nullopt;
  const EntropyData data = unstuff(jpeg, f);
  if (data.bytes.empty()) return std::nullopt;
  const std::uint64_t dataBits = data.bits();
  const std::size_t total = m.mcus();
  // A block takes two bits at least (a DC code and an end of block): a header claiming more
  // blocks than the data can hold is refused before anything is allocated for them.
  if (total > dataBits / (2 * static_cast<std::uint64_t>(m.blocks))) return std::nullopt;
  const std::size_t bytes = data.bytes.size() - kPadding;
  const std::size_t n = std::max<std::size_t>(
      1, std::min(how.Pieces, bytes / std::max<std::size_t>(how.MinPieceBytes, 1)));
  std::vector<Piece> found;
  std::vector<std::vector<std::int32_t>> intervalValues;
  std::vector<std::int32_t> own;
  const std::vector<Span> spans =
      f.restartInterval != 0
          ? decodeIntervals(m, data, f.restartInterval, n, helpers, intervalValues)
          : decodeInPieces(m, data.bytes, dataBits, n, helpers, found, own);
  if (spans.empty()) return std::nullopt;
  EighthPicture out = assemble(f, m, blockPixels(f, m, spans));
  out.Exact = m.exact();
  return out;
}

}  // namespace platform::image
