// Clearing the temporaries of replacements that never finished.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

// Removes the temporaries that ReplaceFile leaves in `dir` when its process dies between
// creating and renaming one (".<name>.<32 hex digits>-<pid>.tmp"), unless that process still
// runs. Returns the names removed; a directory that cannot be read removes nothing.
std::vector<std::string> RemoveStaleTemps(const std::string& dir);

// The name prefix of a spool file that the process makes: `base`, then the process's ID and
// host ("ovform-123@host-"), so that a later process can tell whether its writer still runs.
std::string SpoolPrefix(std::string_view base);

// Removes the spool files (named after SpoolPrefix(base)) in `dir` that nothing can still use:
// those whose writer on this host no longer runs, and any older than `age` (the writer may run
// on another host sharing the directory). How many were removed.
std::size_t RemoveAbandonedSpools(const std::string& dir, std::string_view base,
                                  std::chrono::seconds age);

}  // namespace platform::fs
