// Text helpers of the multipart reader shared by its files: the parameters of Content-Type and
// Content-Disposition headers, and the few character tests the part headers need.
#pragma once

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http::detail {

inline char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

inline bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || u <= 0x20 || u == 0x7f) {
    return false;
  }
  constexpr std::string_view separators = "\"(),/:;<=>?@[\\]{}";
  return separators.find(c) == std::string_view::npos;
}

struct ParamList {
  std::string type;                                         // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case

  const std::string* find(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) {
        return &v;
      }
    }
    return nullptr;
  }
};


// "type; name=value; name="quoted value"". Parameters without a value are passed over.
std::expected<ParamList, std::string> parseParams(std::string_view header);

// Browsers write a quote, CR and LF in names and file names as %22, %0D and %0A; every other
// percent sign is literal (they do not escape it), so only these three are decoded.
std::string decodeBrowserEscapes(std::string_view s);

// The last path element of a file name sent with its directory ("C:\a\b.txt" gives "b.txt").
std::string baseName(std::string_view name);

}  // namespace platform::http::detail
