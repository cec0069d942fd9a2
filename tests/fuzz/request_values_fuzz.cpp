// Fuzzes the readers of values in a request: the target's path and query and the Cookie header.
// The input's first line is the target, the rest Cookie header lines. A target is taken or
// refused as a whole; each query value is the percent-decoded text between its "=" and the
// next "&" ("+" a space), as a slow decoder written here reads it; a cookie is only ever found
// under its own name, with a value of printable ASCII and no quote, semicolon or backslash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "fuzz_check.h"

namespace {

using platform::http::Headers;
using platform::http::Request;

using fuzzing::check;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query component, byte by byte; none for a broken escape.
std::optional<std::string> decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void checkQuery(const Request& r) {
  const std::string_view raw = r.RawQuery();
  if (raw.empty()) {
    return;
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (std::size_t start = 0; start <= raw.size();) {
    const auto amp = std::min(raw.find('&', start), raw.size());
    const auto item = raw.substr(start, amp - start);
    const auto eq = item.find('=');
    const auto key = decode(item.substr(0, eq));
    const auto value = decode(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    check(key && value);  // the target was taken, so its escapes are sound
    want.emplace_back(*key, *value);
    start = amp + 1;
  }
  for (const auto& [k, v] : want) {
    check(r.HasQuery(k));
    // The first value of the name is the one read.
    for (const auto& [k2, v2] : want) {
      if (k2 == k) {
        check(r.Query(k) == v2);
        break;
      }
    }
  }
}

bool cookieByte(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

void checkCookies(const Request& r, const std::vector<std::string>& lines) {
  std::vector<std::string> names{"OVAUTH", "a", ""};
  for (const auto& line : lines) {
    for (std::size_t start = 0; start <= line.size();) {
      const auto semi = std::min(line.find(';', start), line.size());
      auto part = std::string_view(line).substr(start, semi - start);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      names.emplace_back(part.substr(0, part.find('=')));
      start = semi + 1;
    }
  }
  for (const auto& name : names) {
    const auto value = r.Cookie(name);
    if (!value) continue;
    check(platform::http::IsToken(name));
    for (char c : *value) check(cookieByte(c));
    // The value is really there: "name=value" (or "name" alone for an empty value) is a part of
    // some line, quotes aside.
    bool found = false;
    for (const auto& line : lines) {
      found |= line.find(name + "=" + *value) != std::string::npos ||
               line.find(name + "=\"" + *value + "\"") != std::string::npos ||
               (value->empty() && line.find(name) != std::string::npos);
    }
    check(found);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto eol = std::min(input.find('\n'), input.size());
  std::string target(input.substr(0, eol));
  std::vector<std::string> lines;
  Headers headers;
  for (std::size_t start = eol + 1; start < input.size();) {
    const auto end = std::min(input.find('\n', start), input.size());
    lines.emplace_back(input.substr(start, end - start));
    headers.AppendRaw("Cookie", lines.back());
    start = end + 1;
  }
  auto r = Request::Make("GET", target, std::move(headers));
  if (!r) {
    return 0;
  }
  check(r->Target() == target);
  check(!r->Path().empty());
  checkQuery(*r);
  checkCookies(*r, lines);
  return 0;
}
