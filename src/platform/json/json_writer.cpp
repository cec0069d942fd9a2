#include "platform/json/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json.hpp>

#include "platform/memory/large_buffers.h"

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  const char text[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF],
                        kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
  out.append(text, sizeof text);
}

// What a byte needs inside a string literal: kCopy bytes are copied in runs, kEscape bytes are
// replaced, kLead bytes start a multi-byte sequence that is checked before it is copied.
enum ByteClass : unsigned char { kCopy, kEscape, kLead };

constexpr auto kByteClass = [] {
  std::array<ByteClass, 256> table{};
  for (unsigned c = 0; c < 0x20; ++c) table[c] = kEscape;
  for (const unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = kEscape;
  for (unsigned c = 0x80; c < 0x100; ++c) table[c] = kLead;
  return table;
}();

// True when none of the eight bytes of `w` needs a look: no control character, no byte of the
// escaped ones and no byte past ASCII. Lets the scan of long plain runs go a word at a time.
bool plainWord(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto hasZero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const auto hasByte = [&](unsigned char c) { return hasZero(w ^ (kOnes * c)); };
  // Exact once no high bit is set, which the first term checks.
  const std::uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below20 | hasByte('"') | hasByte('\\') | hasByte('<') | hasByte('>') |
          hasByte('&')) == 0;
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: appendEscape(out, c);  // "<", ">", "&" and the other control characters
  }
}

// Length of a valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  unsigned min = 0;
  unsigned cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2; min = 0x80; cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3; min = 0x800; cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4; min = 0x10000; cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// U+2028 or U+2029, which end a line in some readers of JSON embedded in scripts.
bool isLineSeparator(std::string_view s, std::size_t i, std::size_t n) {
  return n == 3 && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
          static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

// A number that is not whole in its shortest form that reads back the same, without an exponent
// for the magnitudes people type (1.5, 0.25, 1000000.5): the library writes "1.5E0", which no
// text compare, such as a drop-down's option "1.5", matches.
void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += boost::json::serialize(boost::json::value(d));
    return;
  }
  const double magnitude = std::fabs(d);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  std::array<char, 64> buf{};
  const auto [end, ec] =
      plain ? std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed)
            : std::to_chars(buf.data(), buf.data() + buf.size(), d);
  if (ec != std::errc{}) {
    out += boost::json::serialize(boost::json::value(d));
    return;
  }
  out.append(buf.data(), end);
}

void appendInt(std::string& out, std::int64_t n) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, n).ptr;
  out.append(text, static_cast<std::size_t>(end - text));
}

void appendUint(std::string& out, std::uint64_t n) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, n).ptr;
  out.append(text, static_cast<std::size_t>(end - text));
}

void newline(std::string& out, int indent, int depth) {
  if (indent == 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void writeValue(std::string& out, const boost::json::value& v, int indent, int depth) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& kv : obj) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        AppendQuoted(out, kv.key());
        out += indent ? ": " : ":";
        writeValue(out, kv.value(), indent, depth + 1);
      }
      newline(out, indent, depth);
      out += '}';
      return;
    }
    case boost::json::kind::array: {
      const auto& arr = v.get_array();
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        writeValue(out, e, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += ']';
      return;
    }
    case boost::json::kind::string:
      AppendQuoted(out, v.get_string());
      return;
    case boost::json::kind::int64:
      appendInt(out, v.get_int64());
      return;
    case boost::json::kind::uint64:
      appendUint(out, v.get_uint64());
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::double_:
      appendDouble(out, v.get_double());
      return;
    default:
      out += boost::json::serialize(v);
      return;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint64_t word;
    while (i + sizeof word <= s.size() &&
           (std::memcpy(&word, s.data() + i, sizeof word), plainWord(word))) {
      i += sizeof word;
    }
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    const ByteClass kind = kByteClass[c];
    if (kind == kCopy) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    if (kind == kLead) {
      n = utf8Length(s, i);
      if (n != 0 && !isLineSeparator(s, i, n)) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    if (kind == kEscape) {
      appendAsciiEscape(out, c);
      ++i;
    } else if (n == 0) {
      out += "\\ufffd";  // invalid bytes are replaced, never passed through
      ++i;
    } else {
      appendEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += n;
    }
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string Serialize(const boost::json::value& v, int indent) {
  std::string out;
  writeValue(out, v, indent, 0);
  return out;
}

Writer::Writer(std::size_t reserve) : out_(platform::memory::TakeLargeBuffer(reserve)) {}

void Writer::separate() {
  if (comma_) out_ += ',';
}

void Writer::BeginObject() {
  separate();
  out_ += '{';
  comma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  comma_ = true;
}

void Writer::BeginArray() {
  separate();
  out_ += '[';
  comma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  comma_ = true;
}

void Writer::Key(std::string_view key) {
  separate();
  AppendQuoted(out_, key);
  out_ += ':';
  comma_ = false;
}

void Writer::String(std::string_view s) {
  separate();
  AppendQuoted(out_, s);
  comma_ = true;
}

void Writer::Int(std::int64_t n) {
  separate();
  appendInt(out_, n);
  comma_ = true;
}

void Writer::Bool(bool b) {
  separate();
  out_ += b ? "true" : "false";
  comma_ = true;
}

void Writer::Null() {
  separate();
  out_ += "null";
  comma_ = true;
}

void Writer::Value(const boost::json::value& v) {
  separate();
  writeValue(out_, v, 0, 0);
  comma_ = true;
}

std::expected<boost::json::value, std::string> ParseFirst(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  std::size_t i = 0;
  // Feed the text in pieces, stopping as soon as one complete value has been read.
  while (i < text.size() && !p.done()) {
    const std::size_t n = p.write_some(text.data() + i, text.size() - i, ec);
    if (ec) return std::unexpected(ec.message());
    i += n;
  }
  if (!p.done()) {
    p.finish(ec);
    if (ec) return std::unexpected(text.empty() ? std::string("EOF") : ec.message());
  }
  return p.release();
}

std::expected<boost::json::value, std::string> ParseAll(std::string_view text,
                                                        boost::json::storage_ptr storage) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, std::move(storage));
  if (ec) return std::unexpected(ec.message());
  return v;
}

const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key) {
  if (const auto* v = obj.if_contains(key)) return v;
  for (const auto& kv : obj) {
    const std::string_view k = kv.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &kv.value();
  }
  return nullptr;
}

}  // namespace platform::json
