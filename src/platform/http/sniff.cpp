/*
 * Guesses a body's content type from at most its first kSniffLength bytes by trying checks in a
 * fixed order and returning the first match. HTML tags and the XML prologue are matched after
 * leading white space is skipped. Every binary signature is matched at byte 0 of the untrimmed
 * data, through exact prefixes, masked patterns, an MP4 box walk and a fixed-offset test. When
 * nothing matches, the data counts as UTF-8 text unless one of its bytes is a binary control byte.
 */
#include "platform/http/sniff.h"

#include <array>
#include <cstdint>

namespace platform::http {

namespace {

using Bytes = std::string_view;

bool isWhitespace(unsigned char c) {
  // The white space skipped before markup is tab, line feed, form feed, carriage return and space,
  // so a vertical tab (0x0B) stops the skip.
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

std::size_t firstNonWhitespace(Bytes d) {
  std::size_t i = 0;
  while (i < d.size() && isWhitespace(static_cast<unsigned char>(d[i]))) {
    ++i;
  }
  return i;
}

// An HTML opening: the pattern's letters compared without case, then a space or ">".
bool matchesHtml(Bytes d, Bytes pattern) {
  // One byte past the pattern is needed for the terminator: "<b>" matches "<B", while "<b" alone
  // does not, and "<br>" fails "<B" (it has 'r', not ' ' or '>') but then matches "<BR".
  if (d.size() < pattern.size() + 1) {
    return false;
  }
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    auto b = static_cast<unsigned char>(d[i]);
    const auto p = static_cast<unsigned char>(pattern[i]);
    // Only the pattern's letters are compared without case: clearing bit 0x20 turns 'h' (0x68)
    // into 'H' (0x48). '<', '!' and '-' must match exactly.
    if (p >= 'A' && p <= 'Z') {
      b &= 0xDF;
    }
    if (b != p) {
      return false;
    }
  }
  const char end = d[pattern.size()];
  return end == ' ' || end == '>';
}

// A pattern where the mask selects the bits that must agree ("?" bytes of the signatures).
bool matchesMasked(Bytes d, Bytes pattern, Bytes mask) {
  if (d.size() < pattern.size()) {
    return false;
  }
  // The pattern must have zero bits wherever the mask does, or that byte can never match. Mask and
  // pattern are read with the same index, so they must be the same length.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool startsWith(Bytes d, Bytes prefix) { return d.substr(0, prefix.size()) == prefix; }

bool isMp4(Bytes d) {
  if (d.size() < 12) {
    return false;
  }
  // The first box's size, read big-endian: bytes 00 00 00 18 give 24.
  const std::uint32_t boxSize =
      (static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
      (static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
      (static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
      static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
  // The whole box must lie within the sniffed bytes, so a box larger than 512 bytes never matches.
  if (d.size() < boxSize || boxSize % 4 != 0 || d.substr(4, 4) != "ftyp") {
    return false;
  }
  // Four-byte brands are read from offset 8 up to the box end. With a size of 24, offsets 8, 16
  // and 20 are tried. Only the first three bytes are compared, so "mp41" and "mp42" both match.
  for (std::size_t st = 8; st + 3 <= boxSize; st += 4) {
    if (st == 12) {
      continue;  // the minor version, not a brand
    }
    if (d.substr(st, 3) == "mp4") {
      return true;
    }
  }
  return false;
}

bool isBinaryByte(unsigned char c) {
  // Every control byte counts as binary except tab, line feed, form feed, carriage return and
  // escape (0x1B). Bytes 0x20 and above, including non-ASCII ones, count as text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Empty data has no binary byte, so it comes out as text/plain.
bool looksLikeText(Bytes d) {
  for (const char c : d) {
    if (isBinaryByte(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

struct Exact {
  Bytes pattern;
  const char* type;
};

struct Masked {
  Bytes pattern;
  Bytes mask;
  const char* type;
};

using namespace std::string_view_literals;

constexpr std::array kHtml = {"<!DOCTYPE HTML"sv,
                              "<HTML"sv,
                              "<HEAD"sv,
                              "<SCRIPT"sv,
                              "<IFRAME"sv,
                              "<H1"sv,
                              "<DIV"sv,
                              "<FONT"sv,
                              "<TABLE"sv,
                              "<A"sv,
                              "<STYLE"sv,
                              "<TITLE"sv,
                              "<B"sv,
                              "<BODY"sv,
                              "<BR"sv,
                              "<P"sv,
                              "<!--"sv};

// Signatures checked on the data as it starts (no white space skipped), in WHATWG order.
constexpr std::array kMaskedStart = {
    Masked{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Masked{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    Masked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};

constexpr std::array kImages = {
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"},
    Exact{"BM"sv, "image/bmp"},
    Exact{"GIF87a"sv, "image/gif"},
    Exact{"GIF89a"sv, "image/gif"},
};

// Mask bytes of zero let any value through at offsets 4–7 of the RIFF and FORM patterns.
constexpr std::array kMaskedMedia = {
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Masked{"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    Masked{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    Masked{"FORM\x00\x00\x00\x00AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/aiff"},
    Masked{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    Masked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    Masked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    Masked{"RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"},
};

constexpr std::array kLate = {
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"},
    Exact{"OTTO"sv, "font/otf"},
    Exact{"ttcf"sv, "font/collection"},
    Exact{"wOFF"sv, "font/woff"},
    Exact{"wOF2"sv, "font/woff2"},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"},
    Exact{"PK\x03\x04"sv, "application/zip"},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"},
};

// Embedded OpenType: "LP" at offset 34 with the version bytes masked out.
bool isEot(Bytes d) { return d.size() >= 36 && d.substr(34, 2) == "LP"; }

}  // namespace

std::string DetectContentType(std::string_view data) {
  const Bytes d = data.substr(0, kSniffLength);
  // Leading white space counts only for HTML, XML and the text test. A PDF preceded by a space
  // falls through to text or octet-stream.
  const Bytes trimmed = d.substr(firstNonWhitespace(d));
  for (const auto pattern : kHtml) {
    if (matchesHtml(trimmed, pattern)) {
      return "text/html; charset=utf-8";
    }
  }
  if (startsWith(trimmed, "<?xml")) {
    return "text/xml; charset=utf-8";
  }
  if (startsWith(d, "%PDF-")) {
    return "application/pdf";
  }
  if (startsWith(d, "%!PS-Adobe-")) {
    return "application/postscript";
  }
  for (const auto& m : kMaskedStart) {
    if (matchesMasked(d, m.pattern, m.mask)) {
      return m.type;
    }
  }
  for (const auto& e : kImages) {
    if (startsWith(d, e.pattern)) {
      return e.type;
    }
  }
  for (const auto& m : kMaskedMedia) {
    if (matchesMasked(d, m.pattern, m.mask)) {
      return m.type;
    }
  }
  if (isMp4(d)) {
    return "video/mp4";
  }
  if (startsWith(d, "\x1A\x45\xDF\xA3"sv)) {
    return "video/webm";
  }
  if (isEot(d)) {
    return "application/vnd.ms-fontobject";
  }
  for (const auto& e : kLate) {
    if (startsWith(d, e.pattern)) {
      return e.type;
    }
  }
  // The skipped white space holds no binary bytes, so testing the trimmed data gives the same
  // answer as testing all of it.
  if (looksLikeText(trimmed)) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace platform::http
