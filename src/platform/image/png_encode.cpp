/*
 * Encodes pixel rows held by the caller into a PNG file in memory using libpng. EncodePng gives
 * libpng a pointer to each row and creates the write and info structs inside a PngWriter, which
 * frees them on every return. It sends libpng's output through appendToString into a local string,
 * and turns any libpng error raised by longjmp into an error result.
 */
#include "platform/image/png_encode.h"

#include <png.h>

namespace platform::image {
namespace {

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Frees the write and info structs together on every way out of EncodePng, early error returns
  // included.
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

// libpng calls this with each run of encoded bytes; its io pointer is the string given to
// png_set_write_fn.
void appendToString(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}

}  // namespace

std::expected<std::string, std::string> EncodePng(const std::vector<const std::uint8_t*>& rows,
                                                  std::uint32_t width, PngPixels pixels) {
  const bool rgba = pixels == PngPixels::Rgba8;
  // libpng takes rows as mutable pointers but only reads them when writing.
  std::vector<png_bytep> pointers;
  pointers.reserve(rows.size());
  for (const std::uint8_t* row : rows) pointers.push_back(const_cast<png_bytep>(row));
  PngWriter w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!w.png) return std::unexpected(std::string("png: cannot create writer"));
  w.info = png_create_info_struct(w.png);
  if (!w.info) return std::unexpected(std::string("png: cannot create info"));
  std::string out;
  // libpng reports errors by longjmp; nothing with a destructor is made between here and the calls.
  if (setjmp(png_jmpbuf(w.png))) return std::unexpected(std::string("png: encoding failed"));
  png_set_write_fn(w.png, &out, appendToString, nullptr);
  // The height is the number of rows. RGBA uses 8 bits a channel and greyscale 1 bit a pixel, so a
  // Gray1 row 10 pixels wide must span 2 bytes.
  png_set_IHDR(w.png, w.info, width, static_cast<png_uint_32>(rows.size()), rgba ? 8 : 1,
               rgba ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(w.png, w.info, pointers.data());
  png_write_png(w.png, w.info, PNG_TRANSFORM_IDENTITY, nullptr);
  return out;
}

}  // namespace platform::image
