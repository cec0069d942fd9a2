/*
 * Turns text into a QR code PNG. libqrencode builds the module grid, drawRows paints it into
 * packed 1-bit rows with a white quiet zone, and EncodePng writes those rows as a greyscale PNG.
 */
#include "platform/image/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/c_deleter.h"
#include "platform/image/png_encode.h"

namespace platform::image {
namespace {

using QrPtr = std::unique_ptr<QRcode, platform::CDeleter<QRcode_free>>;

// One row of 1-bit pixels per image row, packed most significant bit first; 1 is white.
std::vector<std::vector<std::uint8_t>> drawRows(const QRcode& qr, int modulePixels, int quiet) {
  // For example, 21 modules with quiet 4 make 29 modules; at 8 pixels a module that is 232 pixels
  // a side, and (232+7)/8 gives 29 bytes a row.
  const int modules = qr.width + 2 * quiet;
  const int side = modules * modulePixels;
  const std::size_t rowBytes = static_cast<std::size_t>(side + 7) / 8;
  // Every row starts white, so the quiet zone and light modules need no drawing, and spare bits
  // past the last pixel stay 1.
  std::vector<std::vector<std::uint8_t>> rows(static_cast<std::size_t>(side),
                                          std::vector<std::uint8_t>(rowBytes, 0xFF));
  for (int my = 0; my < qr.width; ++my) {
    for (int mx = 0; mx < qr.width; ++mx) {
      if ((qr.data[my * qr.width + mx] & 1) == 0) continue;  // bit 0: a dark module
      for (int dy = 0; dy < modulePixels; ++dy) {
        auto& row = rows[static_cast<std::size_t>((my + quiet) * modulePixels + dy)];
        for (int dx = 0; dx < modulePixels; ++dx) {
          const int x = (mx + quiet) * modulePixels + dx;
          // Clears pixel x's bit to make it black: x=13 falls in byte 1 under mask 0x80>>5, which
          // is 0x04.
          row[static_cast<std::size_t>(x / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (x % 8)));
        }
      }
    }
  }
  return rows;
}

}  // namespace

std::expected<std::string, std::string> RenderQrPng(std::string_view text, int modulePixels,
                                                    int quietModules) {
  // Cleared first so that errno only holds a value the encoder set during this call.
  errno = 0;
  QrPtr qr(QRcode_encodeData(static_cast<int>(text.size()),
                             reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_H));
  if (!qr) {
    return std::unexpected(std::string("qrencode: ") +
                           (errno != 0 ? std::strerror(errno) : "encoding failed"));
  }
  // The row vectors stay alive until EncodePng returns, because pointers refers into them.
  const auto rows = drawRows(*qr, modulePixels, quietModules);
  std::vector<const std::uint8_t*> pointers;
  pointers.reserve(rows.size());
  for (const auto& row : rows) pointers.push_back(row.data());
  // The code is square, so the row count is also the width.
  return EncodePng(pointers, static_cast<std::uint32_t>(rows.size()), PngPixels::Gray1);
}

}  // namespace platform::image
