// A baseline JPEG decoded at an eighth of its size, each 8x8 block becoming one pixel (a block
// of chroma halved both ways four), its entropy-coded data decoded in pieces on several
// threads: the one step of a large photo's thumbnail that one thread spends most of its time
// on. Each piece is decoded from a guess at where an MCU starts; Huffman codes fall back into
// step after a few symbols, and a piece is used only from the first MCU at which the decoding
// before it lands on one of its own, so the result is what one decoder going through the data
// would give. Where no piece falls into step the data is decoded in order, so a picture made
// to defeat the guessing costs time, not pixels.
//
// Data with restart intervals needs no guessing: each interval starts on a marker and is
// decoded on its own, the pieces taking runs of whole intervals.
//
// Only the plain case is taken: one scan holding every component, 8-bit samples, Huffman
// coding, grey or YCbCr. Anything else, and damaged or truncated data, is left to the caller
// (libvips), which decodes it whole as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/task_batch.h"

namespace platform::image {

struct EighthPicture {
  // The picture's width and height / 8, rounded down as libvips does: the last blocks of a
  // width or height that is no multiple of 8 are dropped.
  int Width = 0;
  int Height = 0;
  int Bands = 0;   // 1 (grey) or 3 (sRGB)
  std::vector<std::uint8_t> Pixels;  // rows of Width * Bands bytes
  // Whether each pixel is what libvips's own decoder gives at this scale. Not quite where the
  // chroma is halved both ways (4:2:0): both make each chroma block 2x2 pixels, the mean of
  // each quarter of the block, but with their own rounding, so a sample may be one off.
  bool Exact = true;
};

struct EighthDecoding {
  std::size_t Pieces = 1;                  // the entropy-coded data is cut into at most this many
  std::size_t MinPieceBytes = 256 * 1024;  // none shorter: a short piece is not worth a thread
};

// The picture at an eighth of its size, or nullopt when it is not a JPEG this decoder takes or
// is damaged. Its pieces are decoded by `helpers` beside the calling thread.
std::optional<EighthPicture> DecodeJpegEighth(std::span<const std::uint8_t> jpeg,
                                              const EighthDecoding& how,
                                              const platform::TaskBatchRunner& helpers);

}  // namespace platform::image
