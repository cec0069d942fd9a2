// What the parts of the eighth-size JPEG decoder (jpeg_eighth.h) share: the frame as its
// markers give it (jpeg_header.cpp), the layout of an MCU and the pixels made of the decoded
// values (jpeg_pixels.cpp). The entropy decoder itself, the hot part, stays in jpeg_eighth.cpp
// with every function it inlines.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/image/jpeg_eighth.h"

namespace platform::image::detail {

// Codes up to this long are found with one table look-up; longer ones by their length.
inline constexpr int kFastBits = 10;
inline constexpr int kMaxBlocksPerMcu = 10;
// Zero bytes after the data: more than one MCU can read (ten blocks of 64 codes of at most
// 16 + 15 bits) plus the 8 bytes of a load, so a decoder checks its bound once per MCU.
inline constexpr std::size_t kPadding = 4096;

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
inline constexpr int kWeightBits = 13;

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

// A symbol's look-up entry (see Huffman::fast).
constexpr std::uint32_t entryOf(int sym, int len, bool isAc) {
  if (!isAc) return static_cast<std::uint32_t>((len << 8) | sym);
  const int run = sym >> 4;
  const int size = sym & 15;
  const int meaning = size != 0 ? run + 1 : (run == 15 ? 16 : 0);
  return static_cast<std::uint32_t>((size << 16) | ((len + size) << 8) | meaning);
}

// The entropy-coded data without its stuffed zero bytes and restart markers, then kPadding
// zero bytes, and where each restart interval starts in it.
struct EntropyData {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> intervals;
  std::uint64_t bits() const { return std::uint64_t{8} * (bytes.size() - kPadding); }
};

// A run of consecutive MCUs' values, in order.
struct Span {
  const std::int32_t* values;
  std::size_t mcus;
};

// The markers up to the scan; false for anything this decoder leaves to the reference one.
bool readHeader(std::span<const std::uint8_t> jpeg, Frame& f);

// Empty unless the data ends at the end-of-image marker, with restart markers only where the
// frame has restart intervals, numbered in turn.
EntropyData unstuff(std::span<const std::uint8_t> jpeg, const Frame& f);

// Whether the pixels can be made here: grey or YCbCr, and components that are either repeated
// to the largest's size (as the reference decoder does unless a share is halved both ways) or
// halved both ways, whose blocks become 2x2 pixels (4:2:0 chroma).
bool samplingTaken(const Frame& f);

// The MCU's blocks, their tables and where their values go; no blocks when an MCU would hold
// more than kMaxBlocksPerMcu.
McuLayout layoutOf(const Frame& f);

// The pixels of each component: a block's DC coefficient is the running sum of the differences,
// kept in 16 bits as the reference decoder keeps coefficients, dequantised and scaled as a 1x1
// inverse DCT, or with what the AC coefficients add to each quarter.
std::vector<std::vector<std::uint8_t>> blockPixels(const Frame& f, const McuLayout& m,
                                                   const std::vector<Span>& spans);

// The picture from the components' pixels, colour converted, at the frame's size / 8.
EighthPicture assemble(const Frame& f, const McuLayout& m,
                       const std::vector<std::vector<std::uint8_t>>& planes);

}  // namespace platform::image::detail
