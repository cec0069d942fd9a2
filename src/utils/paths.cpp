#include "utils/paths.h"

#include <algorithm>

namespace orvalis::utils {
namespace {

// U+061C, U+200E/200F, U+202A-202E and U+2066-2069 in UTF-8: they reorder how a name is shown,
// so "invoice\u202Efdp.exe" would read as a PDF.
bool holdsBidiControl(std::string_view name) {
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    const auto a = static_cast<unsigned char>(name[i]);
    const auto b = static_cast<unsigned char>(name[i + 1]);
    if (a == 0xd8 && b == 0x9c) return true;
    if (a != 0xe2 || i + 2 >= name.size()) continue;
    const auto c = static_cast<unsigned char>(name[i + 2]);
    if (b == 0x80 && (c == 0x8e || c == 0x8f || (c >= 0xaa && c <= 0xae))) return true;
    if (b == 0x81 && c >= 0xa6 && c <= 0xa9) return true;
  }
  return false;
}

// Characters as the database counts them: every byte that does not continue a UTF-8 sequence.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
  }));
}

}  // namespace

bool IsSingleName(std::string_view name, NameRule rule) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  if (rule == NameRule::UploadPart) return name.find("..") == std::string_view::npos;
  if (name == "." || name == "..") return false;
  if (rule == NameRule::Segment) return true;
  for (const unsigned char c : name) {
    // A backslash is a separator to some clients; a control character could end a header.
    if (c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return characterCount(name) <= kItemNameMaxChars && !holdsBidiControl(name);
}

// Written into one string as the segments come: a ".." takes the last segment back off it.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
  const std::size_t floor = out.size();  // what no ".." takes off
  const auto lastSegment = [&] {
    const std::size_t slash = out.rfind('/');
    return slash == std::string::npos || slash < floor ? floor : slash + 1;
  };
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      const std::size_t start = lastSegment();
      if (out.size() > floor && std::string_view(out).substr(start) != "..") {
        out.resize(start > floor ? start - 1 : floor);
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    if (out.size() > floor) out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::optional<std::string> ContainedPath(std::string_view root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view base = root;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) base = ".";
  const std::string plain = CleanPath(relative);
  std::string_view tail = plain;
  if (tail.starts_with('/')) tail.remove_prefix(1);
  // Cleaned as a rooted path, ".." never climbs above the root: climbing only ends there. A
  // clean path holds ".." only at its start, so one that ends with it holds nothing else.
  const bool onlyClimbs = tail == ".." || tail.ends_with("/..");
  if (tail.empty() || tail == "." || onlyClimbs) return std::string(base);
  // Refuse rather than rewrite: a relative path that tried to climb out is not ours to serve.
  if (tail.starts_with("../")) return std::nullopt;
  std::string out;
  out.reserve(base.size() + 1 + tail.size());
  out.append(base).append("/").append(tail);
  return out;
}

}  // namespace orvalis::utils
