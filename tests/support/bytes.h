// Deterministic test bytes.
#pragma once

#include <cstddef>
#include <string>

namespace orvalis::testing {

// n bytes of a fixed pseudo-random sequence per seed: every byte value appears, nothing
// compresses, and the same seed gives the same bytes, so a test can compare what came back.
std::string PatternedBytes(std::size_t n, unsigned seed);

}  // namespace orvalis::testing
