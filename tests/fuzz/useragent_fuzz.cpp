// Fuzzes the User-Agent classifier (any header, of any length, is a stranger's): it never
// fails, and the families it gives agree with the two one-family classifiers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/useragent/useragent.h"
#include "fuzz_check.h"

using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ua = platform::useragent;
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const ua::Families families = ua::Classify(header);
  check(families.os == ua::ClassifyOS(header));
  check(families.browser == ua::ClassifyBrowser(header));
  return 0;
}
