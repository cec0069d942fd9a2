#include "platform/json/json_writer.h"

#include <boost/json.hpp>

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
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

void writeValue(std::string& out, const boost::json::value& v, int indent, int depth);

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
        out += Quote(kv.key());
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
      out += Quote(v.get_string());
      return;
    default:
      out += boost::json::serialize(v);
      return;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";  // invalid bytes are replaced, never passed through
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Serialize(const boost::json::value& v, int indent) {
  std::string out;
  writeValue(out, v, indent, 0);
  return out;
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

std::expected<boost::json::value, std::string> ParseAll(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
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
