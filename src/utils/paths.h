// Name and path checks for paths taken from outside. Standard library only, so that every layer,
// the platform's static file server included, can use the one cleaning rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalis::utils {

// Whether a single name taken from outside may be used as a file name.
bool IsValidName(std::string_view name);

// Joins a relative path taken from outside onto root after cleaning it ("." and ".." segments
// resolved lexically, duplicate slashes dropped). None when the result would leave root or the
// path holds a NUL byte. A leading "/" is taken as relative to root.
std::optional<std::string> ContainedPath(std::string_view root, std::string_view relative);

// The lexically cleaned form of a slash path ("a//b/../c" -> "a/c", "" -> ".").
std::string CleanPath(std::string_view path);

}  // namespace orvalis::utils
