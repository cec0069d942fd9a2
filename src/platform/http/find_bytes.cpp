/*
 * Finds a delimiter in a byte range. A one-byte needle goes to memchr. A longer one is scanned
 * sixteen starts per step where SSE2 is available, and a byte-at-a-time loop then tries the starts
 * that the vector loop leaves, or tries all of them without SSE2.
 */
#include "platform/http/detail/find_bytes.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::http::detail {

std::size_t FindBytes(std::string_view hay, std::string_view needle, std::size_t from) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t n = needle.size();
  // Testing `from` first keeps hay.size() - from from wrapping: with `from` 10 in a hay of 8, npos
  // is returned before the subtraction.
  if (n == 0 || from > hay.size() || hay.size() - from < n) return npos;
  const char* h = hay.data();
  if (n == 1) {
    const void* hit = std::memchr(h + from, needle.front(), hay.size() - from);
    return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - h);
  }
  const std::size_t last = hay.size() - n;  // the last place a match can start
  const char* middle = needle.data() + 1;
  // Here n is at least 2, so this never wraps. A two-byte needle gives 0, and memcmp then compares
  // nothing.
  const std::size_t middleSize = n - 2;
  std::size_t at = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i end = _mm_set1_epi8(needle.back());
  // Sixteen starts at a time while the block of their last bytes still lies inside `hay`.
  for (; at <= last && last - at >= 15; at += 16) {
    const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at));
    const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at + n - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, end))));
    while (mask != 0) {
      // Bits are taken lowest first, so the earliest matching start wins, as with find.
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + at + bit + 1, middle, middleSize) == 0) return at + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; at <= last; ++at) {
    if (h[at] == needle.front() && h[at + n - 1] == needle.back() &&
        std::memcmp(h + at + 1, middle, middleSize) == 0) {
      return at;
    }
  }
  return npos;
}

}  // namespace platform::http::detail
