/*
 * Renders one glyph with FreeType at a fixed pixel size and fills a 512 x 512 RGBA buffer with the
 * opaque background. It then blends the glyph's coverage bitmap over that buffer in white and
 * encodes the rows as PNG. The library and the face are held by unique_ptrs that call FreeType's
 * release functions, so each early error return frees what was made.
 */
#include "platform/image/avatar.h"
#include "platform/c_deleter.h"
#include "platform/image/png_encode.h"

#include <ft2build.h>
#include FT_FREETYPE_H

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

// The square picture of RGBA pixels as PNG.
std::expected<std::string, std::string> encodePng(const std::vector<std::uint8_t>& rgba) {
  std::vector<const std::uint8_t*> rows(kSize);
  // Rows are 512 * 4 = 2048 bytes apart, so rgba must hold kSize * kSize * 4 bytes.
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = rgba.data() + y * kSize * 4;
  return EncodePng(rows, kSize, PngPixels::Rgba8);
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
  // For example, an advance of 200 px is 12800 in 26.6, so penX = (32768 - 12800) / 2 = 9984,
  // which is pixel 156. bitmap_left then moves from the pen to the bitmap's left edge.
  const int originX = static_cast<int>(penX / 64) + g->bitmap_left;
  // bitmap_top is the height of the bitmap's top row above the baseline, so a top of 250 puts row
  // 0 at y = 140.
  const int originY = kBaseline - g->bitmap_top;
  const FT_Bitmap& bm = g->bitmap;
  for (unsigned row = 0; row < bm.rows; ++row) {
    for (unsigned col = 0; col < bm.width; ++col) {
      const int x = originX + static_cast<int>(col);
      const int y = originY + static_cast<int>(row);
      // Glyph pixels outside the square are dropped.
      if (x < 0 || y < 0 || x >= kSize || y >= kSize) continue;
      // pitch is signed and can differ from width, so the row offset uses pitch.
      const unsigned a = bm.buffer[static_cast<int>(row) * bm.pitch + static_cast<int>(col)];
      // For example, a coverage of 128 over a channel of 0 gives (32640 + 0) / 255 = 128. Alpha
      // stays 255.
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 4];
      // White over the background with the glyph's coverage as alpha.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((255 * a + p[c] * (255 - a)) / 255);
    }
  }
  return encodePng(rgba);
}

}  // namespace platform::image
