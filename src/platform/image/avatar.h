// Square initials pictures: one white glyph centred on a coloured background, as PNG.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace platform::image {

struct Rgb {
  std::uint8_t r, g, b;
};

// A 512 x 512 PNG with `codepoint` drawn in white at 350 px from the TrueType font at
// `fontPath`, the pen centred by the glyph's advance on the baseline 390 px from the top.
std::expected<std::string, std::string> RenderInitialAvatar(const std::string& fontPath,
                                                            char32_t codepoint, Rgb background);

}  // namespace platform::image
