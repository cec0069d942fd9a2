// Lower-casing of UTF-8 text by the simple (one code point to one) case mappings of the scripts
// e-mail addresses are mostly written in: ASCII, Latin-1, Latin Extended-A and -B, Latin
// Extended Additional, Greek, Cyrillic with its supplement, Armenian and the fullwidth Latin
// letters. Letters outside those ranges, and bytes that are not UTF-8, are kept as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvalis::utils {

// The lower-case form of one code point, the code point itself when it has none in the table.
std::uint32_t LowerCodePoint(std::uint32_t c);

std::string LowerCase(std::string_view utf8);

}  // namespace orvalis::utils
