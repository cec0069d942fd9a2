// PNG encoding of pixel rows held in memory, for the pictures the server draws itself.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace platform::image {

enum class PngPixels {
  Rgba8,  // four bytes a pixel
  Gray1,  // one bit a pixel, most significant bit first; 1 is white
};

// The PNG file of `height` rows of `width` pixels, each row starting at its pointer.
std::expected<std::string, std::string> EncodePng(const std::vector<const std::uint8_t*>& rows,
                                                  std::uint32_t width, PngPixels pixels);

}  // namespace platform::image
