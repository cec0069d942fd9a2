// Fuzzes the eighth-scale JPEG decoder. Each input is decoded whole and again cut into pieces
// of a few bytes (the pieces run one after the other here): both must refuse it or give the
// same picture, of the size its header gives and with every pixel written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/image/jpeg_eighth.h"

namespace {

using platform::image::DecodeJpegEighth;
using platform::image::EighthDecoding;

[[noreturn]] void fail() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> jpeg(data, size);
  const platform::TaskBatchRunner inOrder(nullptr, 0);
  const auto whole = DecodeJpegEighth(jpeg, EighthDecoding{.Pieces = 1}, inOrder);
  const auto cut = DecodeJpegEighth(jpeg, EighthDecoding{.Pieces = 7, .MinPieceBytes = 3}, inOrder);
  if (whole.has_value() != cut.has_value()) fail();
  if (!whole) return 0;
  if (whole->Width != cut->Width || whole->Height != cut->Height || whole->Bands != cut->Bands ||
      whole->Pixels != cut->Pixels || whole->Exact != cut->Exact) {
    fail();
  }
  const auto expected = static_cast<std::size_t>(whole->Width) *
                        static_cast<std::size_t>(whole->Height) *
                        static_cast<std::size_t>(whole->Bands);
  if (whole->Pixels.size() != expected) fail();
  return 0;
}
