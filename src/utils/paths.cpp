#include "utils/paths.h"

#include <algorithm>
#include <vector>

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

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::optional<std::string> ContainedPath(std::string_view root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  // Cleaning as a rooted path means ".." can never climb above the root.
  const std::string cleaned = CleanPath("/" + std::string(relative));
  std::string base(root);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (cleaned == "/") return base.empty() ? std::string(".") : base;
  // Refuse rather than rewrite: a relative path that tried to climb out is not ours to serve.
  const std::string plain = CleanPath(relative);
  if (plain == ".." || plain.starts_with("../")) return std::nullopt;
  return (base.empty() ? std::string(".") : base) + cleaned;
}

}  // namespace orvalis::utils
