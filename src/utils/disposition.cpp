/*
 * Builds a Content-Disposition attachment value from a file name by appending a quoted ASCII
 * fallback and then a percent-encoded UTF-8 copy, each made by its own helper walking the name
 * byte by byte.
 */
#include "utils/disposition.h"

namespace orvalis::utils {
namespace {

bool isAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// One "_" per character that is not printable ASCII: a UTF-8 sequence's continuation bytes add
// none of their own.
void appendFallback(std::string& out, std::string_view name) {
  // Tracks whether the previous byte was non-ASCII, so only a sequence's first byte adds "_":
  // "é.txt" (C3 A9) gives "_.txt", while a stray continuation byte after ASCII still adds one.
  bool inSequence = false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool continuation = c >= 0x80 && c < 0xC0;
    if (c >= 0x80) {
      if (!(continuation && inSequence)) out += '_';
      inSequence = true;
      continue;
    }
    inSequence = false;
    if (c < 0x20 || c == 0x7F) {
      out += '_';
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
}

void appendPercentEncoded(std::string& out, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAttrChar(c)) {
      out += ch;
    } else {
      out += '%';
      // High nibble, then low: byte 0xC3 becomes "%C3", and a space becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

}  // namespace

std::string AttachmentDisposition(std::string_view name) {
  std::string value = "attachment; filename=\"";
  value.reserve(value.size() + name.size() * 4 + 24);
  appendFallback(value, name);
  value += "\"; filename*=UTF-8''";
  appendPercentEncoded(value, name);
  return value;
}

}  // namespace orvalis::utils
