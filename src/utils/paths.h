// Name and path checks for paths taken from outside. Standard library only, so that every layer,
// the platform's static file server included, can use the one cleaning rule.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis::utils {

// What a single name taken from outside must be. Every rule refuses an empty name and any name
// holding a "/" (it would reach into another folder) or a NUL byte.
enum class NameRule {
  Segment,     // nor "." or "..": one segment of a storage path or key
  UploadPart,  // no ".." anywhere in it: an upload ID or part name as the upload routes take it
  ItemName,    // nor "." or "..", a backslash, a control character, a bidirectional control
               // character or more than kItemNameMaxChars characters: a new item's name
};

// The characters an item's name may hold: the width of the name columns of the file tree.
inline constexpr std::size_t kItemNameMaxChars = 1024;

// Whether the name is one plain name under the rule.
bool IsSingleName(std::string_view name, NameRule rule);

// Joins a relative path taken from outside onto root after cleaning it ("." and ".." segments
// resolved lexically, duplicate slashes dropped). None when the result would leave root or the
// path holds a NUL byte. A leading "/" is taken as relative to root.
std::optional<std::string> ContainedPath(std::string_view root, std::string_view relative);

// The lexically cleaned form of a slash path ("a//b/../c" -> "a/c", "" -> ".").
std::string CleanPath(std::string_view path);

}  // namespace orvalis::utils
