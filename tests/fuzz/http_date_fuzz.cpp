// Fuzzes the HTTP date reader. A date that parses names a real moment: written back as an
// IMF-fixdate it parses to the same second, and an IMF-fixdate prints back as it was sent
// (its day name aside, which readers pass over). A leap second reads as the second after.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http_date.h"
#include "fuzz_check.h"

using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::http::FormatHttpDate;
  using platform::http::ParseHttpDate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseHttpDate(text);
  if (!parsed) {
    return 0;
  }
  const std::string printed = FormatHttpDate(*parsed);
  check(printed.size() == 29);
  check(ParseHttpDate(printed) == parsed);
  const bool imf = text.size() == 29 && text[3] == ',' && text[7] == ' ' && text[11] == ' ';
  const bool leap = text.find(":60 ") != std::string_view::npos;
  if (imf && !leap) {
    check(printed.substr(3) == text.substr(3));
  }
  return 0;
}
