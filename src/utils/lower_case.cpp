#include "utils/lower_case.h"

#include <array>
#include <optional>

namespace orvalis::utils {
namespace {

// A run of capitals whose lower case is `delta` away: every code point in [first, last], or
// (alternate) only those of the same parity as `first`, as in the upper/lower pairs.
struct CaseRange {
  std::uint32_t first, last;
  std::int32_t delta;
  bool alternate;
};

constexpr std::array kRanges = {
    CaseRange{0x0041, 0x005A, 32, false},   // Basic Latin
    CaseRange{0x00C0, 0x00D6, 32, false},   // Latin-1 (not U+00D7, the multiplication sign)
    CaseRange{0x00D8, 0x00DE, 32, false},
    CaseRange{0x0100, 0x012E, 1, true},     // Latin Extended-A
    CaseRange{0x0132, 0x0136, 1, true},
    CaseRange{0x0139, 0x0147, 1, true},
    CaseRange{0x014A, 0x0176, 1, true},
    CaseRange{0x0179, 0x017D, 1, true},
    CaseRange{0x01CD, 0x01DB, 1, true},     // Latin Extended-B, the regular pairs
    CaseRange{0x01DE, 0x01EE, 1, true},
    CaseRange{0x01F8, 0x021E, 1, true},
    CaseRange{0x0222, 0x0232, 1, true},
    CaseRange{0x0388, 0x038A, 37, false},   // Greek
    CaseRange{0x0391, 0x03A1, 32, false},
    CaseRange{0x03A3, 0x03AB, 32, false},
    CaseRange{0x03D8, 0x03EE, 1, true},
    CaseRange{0x0400, 0x040F, 80, false},   // Cyrillic
    CaseRange{0x0410, 0x042F, 32, false},
    CaseRange{0x0460, 0x0480, 1, true},
    CaseRange{0x048A, 0x04BE, 1, true},
    CaseRange{0x04C1, 0x04CD, 1, true},
    CaseRange{0x04D0, 0x052E, 1, true},     // and Cyrillic Supplement
    CaseRange{0x0531, 0x0556, 48, false},   // Armenian
    CaseRange{0x1E00, 0x1E94, 1, true},     // Latin Extended Additional
    CaseRange{0x1EA0, 0x1EFE, 1, true},
    CaseRange{0xFF21, 0xFF3A, 32, false},   // fullwidth Latin
};

struct CasePair {
  std::uint32_t upper, lower;
};

// The capitals that fall in no run.
constexpr std::array kPairs = {
    CasePair{0x0130, 0x0069},  // I with dot above: i
    CasePair{0x0178, 0x00FF},  // Y with diaeresis
    CasePair{0x01C4, 0x01C6}, CasePair{0x01C5, 0x01C6}, CasePair{0x01C7, 0x01C9},
    CasePair{0x01C8, 0x01C9}, CasePair{0x01CA, 0x01CC}, CasePair{0x01CB, 0x01CC},
    CasePair{0x01F1, 0x01F3}, CasePair{0x01F2, 0x01F3},
    CasePair{0x0386, 0x03AC}, CasePair{0x038C, 0x03CC}, CasePair{0x038E, 0x03CD},
    CasePair{0x038F, 0x03CE},
    CasePair{0x04C0, 0x04CF},
    CasePair{0x1E9E, 0x00DF},  // capital sharp s
};

// The code point starting at `at` and its length in bytes; none for bytes that are not UTF-8
// (overlong forms and surrogates included).
std::optional<std::pair<std::uint32_t, std::size_t>> decode(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  std::size_t n = 0;
  std::uint32_t c = 0;
  if (b0 < 0x80) return std::pair{std::uint32_t{b0}, std::size_t{1}};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07u;
  } else {
    return std::nullopt;
  }
  if (at + n > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0u) != 0x80u) return std::nullopt;
    c = (c << 6) | (b & 0x3Fu);
  }
  const bool overlong = (n == 3 && c < 0x800) || (n == 4 && c < 0x10000);
  if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
  return std::pair{c, n};
}

void encode(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::uint32_t LowerCodePoint(std::uint32_t c) {
  for (const CaseRange& r : kRanges) {
    if (c < r.first || c > r.last) continue;
    if (r.alternate && (c - r.first) % 2 != 0) return c;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(c) + r.delta);
  }
  for (const CasePair& p : kPairs) {
    if (p.upper == c) return p.lower;
  }
  return c;
}

std::string LowerCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const auto decoded = decode(utf8, at);
    if (!decoded) {
      out.push_back(utf8[at++]);  // kept as it is
      continue;
    }
    const auto [c, n] = *decoded;
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
    } else {
      encode(out, LowerCodePoint(c));
    }
    at += n;
  }
  return out;
}

}  // namespace orvalis::utils
