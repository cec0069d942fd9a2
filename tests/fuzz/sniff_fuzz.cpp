// Fuzzes the content sniffer: only the first 512 bytes decide, the answer is one a header can
// carry (no control characters), and text answers name their charset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/sniff.h"
#include "fuzz_check.h"

using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::http::DetectContentType;
  using platform::http::kSniffLength;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string type = DetectContentType(bytes);
  check(!type.empty());
  for (char c : type) {
    const auto u = static_cast<unsigned char>(c);
    check(u >= 0x20 && u < 0x7f);
  }
  check(type.find('/') != std::string::npos);
  if (type.starts_with("text/")) {
    check(type.find("; charset=") != std::string::npos);
  }
  check(DetectContentType(bytes.substr(0, kSniffLength)) == type);
  return 0;
}
