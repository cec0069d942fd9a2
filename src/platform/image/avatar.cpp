#include "platform/image/avatar.h"
#include "platform/c_deleter.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <memory>
#include <vector>

namespace platform::image {
namespace {

constexpr int kSize = 512;
constexpr int kBaseline = 390;
constexpr int kPixelSize = 350;  // 350 points at 72 dpi

using platform::CDeleter;
using LibraryPtr = std::unique_ptr<FT_LibraryRec_, CDeleter<FT_Done_FreeType>>;
using FacePtr = std::unique_ptr<FT_FaceRec_, CDeleter<FT_Done_Face>>;

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

void appendToString(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}

std::expected<std::string, std::string> encodePng(const std::vector<std::uint8_t>& rgba) {
  PngWriter w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!w.png) return std::unexpected(std::string("png: cannot create writer"));
  w.info = png_create_info_struct(w.png);
  if (!w.info) return std::unexpected(std::string("png: cannot create info"));
  std::string out;
  std::vector<png_bytep> rows(kSize);
  for (int y = 0; y < kSize; ++y) {
    rows[static_cast<std::size_t>(y)] =
        const_cast<png_bytep>(rgba.data() + static_cast<std::size_t>(y) * kSize * 4);
  }
  // libpng reports errors by longjmp; nothing with a destructor lives between here and the calls.
  if (setjmp(png_jmpbuf(w.png))) return std::unexpected(std::string("png: encoding failed"));
  png_set_write_fn(w.png, &out, appendToString, nullptr);
  png_set_IHDR(w.png, w.info, kSize, kSize, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(w.png, w.info, rows.data());
  png_write_png(w.png, w.info, PNG_TRANSFORM_IDENTITY, nullptr);
  return out;
}

}  // namespace

std::expected<std::string, std::string> RenderInitialAvatar(const std::string& fontPath,
                                                            char32_t codepoint, Rgb bg) {
  FT_Library rawLib = nullptr;
  if (FT_Init_FreeType(&rawLib) != 0) return std::unexpected(std::string("freetype: init failed"));
  LibraryPtr lib(rawLib);
  FT_Face rawFace = nullptr;
  if (FT_New_Face(lib.get(), fontPath.c_str(), 0, &rawFace) != 0) {
    return std::unexpected("freetype: cannot parse font " + fontPath);
  }
  FacePtr face(rawFace);
  if (FT_Set_Pixel_Sizes(face.get(), 0, kPixelSize) != 0) {
    return std::unexpected(std::string("freetype: cannot set size"));
  }
  if (FT_Load_Char(face.get(), codepoint, FT_LOAD_RENDER | FT_LOAD_NO_HINTING) != 0) {
    return std::unexpected(std::string("freetype: cannot render glyph"));
  }
  const FT_GlyphSlot g = face->glyph;

  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kSize) * kSize * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = bg.r;
    rgba[i + 1] = bg.g;
    rgba[i + 2] = bg.b;
    rgba[i + 3] = 255;
  }
  // Pen position in 26.6 fixed point, truncated toward zero.
  const long penX = (static_cast<long>(kSize) * 64 - g->advance.x) / 2;
  const int originX = static_cast<int>(penX / 64) + g->bitmap_left;
  const int originY = kBaseline - g->bitmap_top;
  const FT_Bitmap& bm = g->bitmap;
  for (unsigned row = 0; row < bm.rows; ++row) {
    for (unsigned col = 0; col < bm.width; ++col) {
      const int x = originX + static_cast<int>(col);
      const int y = originY + static_cast<int>(row);
      if (x < 0 || y < 0 || x >= kSize || y >= kSize) continue;
      const unsigned a = bm.buffer[static_cast<int>(row) * bm.pitch + static_cast<int>(col)];
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 4];
      // White over the background with the glyph's coverage as alpha.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((255 * a + p[c] * (255 - a)) / 255);
    }
  }
  return encodePng(rgba);
}

}  // namespace platform::image
