// The entropy-coded data decoded in pieces and stitched, or interval by interval; the markers
// are read in jpeg_header.cpp and the pixels made in jpeg_pixels.cpp.
#include "platform/image/jpeg_eighth.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/image/detail/jpeg_frame.h"

namespace platform::image::detail {
namespace {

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
}  // namespace platform::image::detail

namespace platform::image {

std::optional<EighthPicture> DecodeJpegEighth(std::span<const std::uint8_t> jpeg,
                                              const EighthDecoding& how,
                                              const platform::TaskBatchRunner& helpers) {
  using namespace detail;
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
