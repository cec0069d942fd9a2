/*
 * Builds repeatable test pixels, encodes them as JPEG, and measures the largest per-sample gap
 * between two buffers.
 */
#include "support/pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace orvalis::testing {

platform::image::Picture DetailedPicture(int w, int h, int bands, std::uint32_t seed) {
  platform::image::Picture p{w, h, bands, {}};
  p.Pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                  static_cast<std::size_t>(bands));
  std::uint32_t state = seed;
  std::size_t i = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int b = 0; b < bands; ++b) {
        // A linear congruential step per sample: the same seed gives the same noise.
        state = state * 1664525u + 1013904223u;
        // The top six bits minus 32 give noise from -32 to 31.
        const int noise = static_cast<int>(state >> 26) - 32;
        // Band 1 ramps with y, the others with x; 37-by-23 blocks add 90 in a checkerboard. Band 0
        // at x=10, y=0 gives 10 + 20 + noise.
        const int ramp = (b == 1 ? y : x) * (b + 1) + ((x / 37 + y / 23) % 2) * 90;
        p.Pixels[i++] = static_cast<std::uint8_t>(std::clamp(ramp % 200 + noise + 20, 0, 255));
      }
    }
  }
  return p;
}

std::string JpegOf(const platform::image::Picture& p, const platform::image::JpegCoding& coding,
                   int exifOrientation) {
  auto bytes = platform::image::EncodeJpeg(p, coding, exifOrientation);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : "";
}

// Compares only the length the two buffers share.
int LargestDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  int most = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    most = std::max(most, std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])));
  }
  return most;
}

}  // namespace orvalis::testing
