// Fuzzes the reader of the migration directory: the input is file names, one a line, made as
// empty files in a scratch directory. What it reads must agree with a reference written here:
// "<digits>_<name>.<up|down>.<ext>" files by version in ascending order, an up file's name
// before its down file's, and two files of one version and direction an error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/migrate/migrate.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

using fuzzing::check;

struct Named {
  std::int64_t version;
  bool up;
  std::string name;
};

// Read from the right: the extension, then the direction, then version and name split at the
// first underscore.
std::optional<Named> reference(const std::string& file) {
  const auto extDot = file.find_last_of('.');
  if (extDot == std::string::npos || extDot == 0) return std::nullopt;
  const auto dirDot = file.find_last_of('.', extDot - 1);
  if (dirDot == std::string::npos) return std::nullopt;
  const std::string direction = file.substr(dirDot + 1, extDot - dirDot - 1);
  if (direction != "up" && direction != "down") return std::nullopt;
  const std::string stem = file.substr(0, dirDot);
  const auto underscore = stem.find('_');
  if (underscore == std::string::npos || underscore == 0) return std::nullopt;
  std::int64_t version = 0;
  for (std::size_t i = 0; i < underscore; ++i) {
    const char c = stem[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (version > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    version = version * 10 + (c - '0');
  }
  return Named{version, direction == "up", stem.substr(underscore + 1)};
}

// The scratch directory, made once per process and emptied between inputs.
const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "migrations.XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    return fs::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const fs::path& dir = scratch();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir)) {
    fs::remove(entry.path(), ec);
  }
  std::set<std::string> files;
  for (std::size_t start = 0; start < input.size() && files.size() < 16;) {
    const auto end = std::min(input.find('\n', start), input.size());
    const std::string name(input.substr(start, end - start));
    start = end + 1;
    if (name.empty() || name == "." || name == ".." || name.size() > 200 ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      continue;
    }
    if (std::ofstream(dir / name)) files.insert(name);
  }

  std::map<std::int64_t, platform::migrate::Migration> want;
  bool twice = false;
  for (const auto& f : files) {
    const auto n = reference(f);
    if (!n) continue;
    auto& m = want[n->version];
    m.Version = n->version;
    auto& slot = n->up ? m.Up : m.Down;
    twice |= !slot.empty();
    slot = dir / f;
  }
  for (auto& [version, m] : want) {
    for (const auto& f : files) {
      const auto n = reference(f);
      if (n && n->version == version && (n->up || m.Up.empty())) m.Name = n->name;
    }
  }

  const auto got = platform::migrate::ReadSource(dir);
  check(got.has_value() != twice);
  if (!got) return 0;
  check(got->size() == want.size());
  std::size_t i = 0;
  for (const auto& [version, m] : want) {
    const auto& g = (*got)[i++];
    check(g.Version == version && g.Name == m.Name && g.Up == m.Up && g.Down == m.Down);
  }
  return 0;
}
