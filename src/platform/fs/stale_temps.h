// Clearing the temporaries of replacements that never finished.
#pragma once

#include <string>
#include <vector>

namespace platform::fs {

// Removes the temporaries that ReplaceFile leaves in `dir` when its process dies between
// creating and renaming one (".<name>.<32 hex digits>-<pid>.tmp"), unless that process still
// runs. Returns the names removed; a directory that cannot be read removes nothing.
std::vector<std::string> RemoveStaleTemps(const std::string& dir);

}  // namespace platform::fs
