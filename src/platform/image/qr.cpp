#include "platform/image/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/c_deleter.h"

namespace platform::image {
namespace {

using QrPtr = std::unique_ptr<QRcode, platform::CDeleter<QRcode_free>>;

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

void appendToString(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}

// One row of 1-bit pixels per image row, packed most significant bit first; 1 is white.
std::vector<std::vector<png_byte>> drawRows(const QRcode& qr, int modulePixels, int quiet) {
  const int modules = qr.width + 2 * quiet;
  const int side = modules * modulePixels;
  const std::size_t rowBytes = static_cast<std::size_t>(side + 7) / 8;
  std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(side),
                                          std::vector<png_byte>(rowBytes, 0xFF));
  for (int my = 0; my < qr.width; ++my) {
    for (int mx = 0; mx < qr.width; ++mx) {
      if ((qr.data[my * qr.width + mx] & 1) == 0) continue;  // bit 0: a dark module
      for (int dy = 0; dy < modulePixels; ++dy) {
        auto& row = rows[static_cast<std::size_t>((my + quiet) * modulePixels + dy)];
        for (int dx = 0; dx < modulePixels; ++dx) {
          const int x = (mx + quiet) * modulePixels + dx;
          row[static_cast<std::size_t>(x / 8)] &= static_cast<png_byte>(~(0x80u >> (x % 8)));
        }
      }
    }
  }
  return rows;
}

std::expected<std::string, std::string> encodeGray1(std::vector<std::vector<png_byte>>& rows) {
  const auto side = static_cast<png_uint_32>(rows.size());
  std::vector<png_bytep> pointers;
  pointers.reserve(rows.size());
  for (auto& row : rows) pointers.push_back(row.data());
  PngWriter w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!w.png) return std::unexpected(std::string("png: cannot create writer"));
  w.info = png_create_info_struct(w.png);
  if (!w.info) return std::unexpected(std::string("png: cannot create info"));
  std::string out;
  // libpng reports errors by longjmp; nothing with a destructor is made between here and the calls.
  if (setjmp(png_jmpbuf(w.png))) return std::unexpected(std::string("png: encoding failed"));
  png_set_write_fn(w.png, &out, appendToString, nullptr);
  png_set_IHDR(w.png, w.info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(w.png, w.info, pointers.data());
  png_write_png(w.png, w.info, PNG_TRANSFORM_IDENTITY, nullptr);
  return out;
}

}  // namespace

std::expected<std::string, std::string> RenderQrPng(std::string_view text, int modulePixels,
                                                    int quietModules) {
  errno = 0;
  QrPtr qr(QRcode_encodeData(static_cast<int>(text.size()),
                             reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_H));
  if (!qr) {
    return std::unexpected(std::string("qrencode: ") +
                           (errno != 0 ? std::strerror(errno) : "encoding failed"));
  }
  auto rows = drawRows(*qr, modulePixels, quietModules);
  return encodeGray1(rows);
}

}  // namespace platform::image
