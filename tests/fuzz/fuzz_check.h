// What every fuzz target shares: a property that does not hold stops the run there, so the
// fuzzer keeps the input.
#pragma once

namespace fuzzing {

inline void check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace fuzzing
