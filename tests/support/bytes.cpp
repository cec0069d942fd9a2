/*
 * Fills n chars from a Mersenne Twister seeded with `seed`, one output's low byte each.
 */
#include "support/bytes.h"

#include <random>

namespace orvalis::testing {

std::string PatternedBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace orvalis::testing
