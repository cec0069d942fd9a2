// Parameters of the Content-Type and Content-Disposition headers of multipart bodies, read the
// way browsers write them.
#include "platform/http/detail/multipart_params.h"

namespace platform::http::detail {

namespace {

// A quoted string from its opening quote; a backslash escapes only a quote or a backslash, so
// Windows paths that some browsers send keep theirs.
std::expected<std::string, std::string> readQuoted(std::string_view s, std::size_t& i) {
  // Starts at the opening quote (the loop's ++i steps past it) and leaves i just past the closing
  // one; for "C:\dir" the backslash stays because the next byte is neither a quote nor a
  // backslash.
  std::string out;
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    // The backslash is dropped and the byte after it is kept as it is, so \" yields a quote that
    // does not end the string.
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      ++i;
    }
    out.push_back(s[i]);
  }
  // The end of the header came before any closing quote, and i is left at its size.
  return std::unexpected("unterminated quoted string");
}

}  // namespace

std::expected<ParamList, std::string> parseParams(std::string_view header) {
  ParamList out;
  // The type is what comes before the first ';', trimmed and lowercased; with no ';', i is npos,
  // so the whole header is the type and the loop never runs.
  std::size_t i = header.find(';');
  for (const char c : trimBlanks(header.substr(0, i))) {
    out.type.push_back(lowerAscii(c));
  }
  while (i < header.size()) {
    ++i;  // the ';'
    const std::size_t nameEnd = std::min(header.find_first_of("=;", i), header.size());
    const std::string_view name = trimBlanks(header.substr(i, nameEnd - i));
    i = nameEnd;
    // A name with no '=' after it, such as a bare ";flag", is dropped.
    if (i == header.size() || header[i] == ';') {
      continue;
    }
    ++i;  // the '='
    while (i < header.size() && isBlank(header[i])) {
      ++i;
    }
    std::string value;
    if (i < header.size() && header[i] == '"') {
      auto quoted = readQuoted(header, i);
      if (!quoted) {
        return std::unexpected(quoted.error());
      }
      value = std::move(*quoted);
      while (i < header.size() && isBlank(header[i])) {
        ++i;
      }
      // Only blanks may come between a closing quote and the next ';'.
      if (i < header.size() && header[i] != ';') {
        return std::unexpected("unexpected text after a quoted parameter");
      }
    } else {
      const std::size_t end = std::min(header.find(';', i), header.size());
      value = std::string(trimBlanks(header.substr(i, end - i)));
      i = end;
    }
    std::string lowered;
    for (const char c : name) {
      lowered.push_back(lowerAscii(c));
    }
    // Names compare lowercased; empty names are dropped, and when a name repeats the first value
    // is kept.
    if (!lowered.empty() && out.find(lowered) == nullptr) {
      out.params.emplace_back(std::move(lowered), std::move(value));
    }
  }
  return out;
}

std::string decodeBrowserEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only %22, %0d and %0a are decoded (hex letters in either case), so "a%22b" becomes a"b; any
    // other percent sequence stays as sent.
    if (s[i] == '%' && i + 2 < s.size()) {
      const std::string_view code = s.substr(i + 1, 2);
      if (code == "22") {
        out.push_back('"');
        i += 2;
        continue;
      }
      if (equalsNoCase(code, "0d")) {
        out.push_back('\r');
        i += 2;
        continue;
      }
      if (equalsNoCase(code, "0a")) {
        out.push_back('\n');
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string baseName(std::string_view name) {
  // Trailing separators are stripped first, so "dir/" gives "dir"; a name made only of separators
  // gives an empty string.
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
    name.remove_suffix(1);
  }
  const std::size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace platform::http::detail
