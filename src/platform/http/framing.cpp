/*
 * Checks that a parsed request head gives one clear way to find the body. There must be at most
 * one Host, and exactly one on HTTP/1.1 and later. Across all Transfer-Encoding lines together,
 * the only coding allowed is a single chunked. Otherwise the check returns false.
 */
#include "platform/http/detail/framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <string_view>

namespace platform::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

bool FramingOk(const bhttp::request_header<>& msg) {
  const auto hosts = msg.count(bhttp::field::host);
  // Beast stores the version as major times ten plus minor, so 11 is HTTP/1.1.
  if (hosts > 1 || (msg.version() >= 11 && hosts == 0)) {
    return false;
  }
  std::size_t codings = 0;
  const auto lines = msg.equal_range(bhttp::field::transfer_encoding);
  for (auto f = lines.first; f != lines.second; ++f) {
    std::string_view rest(f->value().data(), f->value().size());
    while (true) {
      const auto comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (!coding.empty()) {
        // "gzip, chunked" fails on gzip, and "chunked, chunked" fails on the count, even when the
        // two are split over separate lines.
        if (++codings > 1 || !beast::iequals(coding, "chunked")) {
          return false;
        }
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  // A Transfer-Encoding present with only blank values leaves codings at 0 and is refused.
  return codings > 0 || msg.count(bhttp::field::transfer_encoding) == 0;
}

}  // namespace platform::http::detail
