// Pictures for the image tests: detailed pixels, their JPEG, and how far two sets of samples
// lie apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/thumbnail.h"

namespace orvalis::testing {

// A gradient under noise, different in each band, over blocks of colour: detail in every
// 8x8 block, as in a sharp photo, so most coefficients are coded, and colour edges for the
// chroma. The same for the same seed.
platform::image::Picture DetailedPicture(int w, int h, int bands, std::uint32_t seed);

// The picture as JPEG; empty, with a test failure, when it cannot be encoded.
std::string JpegOf(const platform::image::Picture& p, const platform::image::JpegCoding& coding,
                   int exifOrientation = 0);

// The largest difference between two samples at the same place.
int LargestDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

}  // namespace orvalis::testing
