// Our schema-migration runner: numbered SQL files of a directory applied in order, the
// schema version and a dirty flag kept in one row of the table schema_migrations.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/mysql/pool.h"

namespace platform::migrate {

// One numbered migration: "<version>_<name>.up.<ext>" and, when present, its ".down." twin.
struct Migration {
  std::int64_t Version = 0;
  std::string Name;
  std::filesystem::path Up;
  std::filesystem::path Down;
};

// The migrations of a directory in ascending order of version. Names that do not follow the
// pattern are skipped; a missing directory or two files for one version and direction fail.
std::expected<std::vector<Migration>, std::string> ReadSource(const std::filesystem::path& dir);

struct VersionState {
  std::int64_t Version = 0;  // 0 when nothing was ever applied
  bool Dirty = false;
  bool Present = false;  // a row exists
};

enum class Outcome { Applied, NoChange };

struct UpResult {
  Outcome outcome = Outcome::NoChange;
  std::int64_t From = 0;
  std::int64_t To = 0;
};

class Runner {
 public:
  // The pool should allow several statements per text (multiStatements=true) so that one file
  // may hold several statements.
  explicit Runner(std::shared_ptr<mysql::Pool> db) : db_(std::move(db)) {}

  // The current version, creating the version table when it is missing.
  std::expected<VersionState, std::string> Version();

  // Applies every up file newer than the current version, lowest first: each is recorded as
  // dirty, run, then marked clean. A version left dirty (a run that failed or was killed inside
  // its file) is run again first, since the files are written to be re-run. A named lock keeps
  // two runners on one database apart.
  std::expected<UpResult, std::string> Up(const std::filesystem::path& dir);

  // Whether a server may run on the schema: an error text for a dirty version, or one older
  // than the newest up file of `dir` (a missing directory compares with nothing).
  std::expected<void, std::string> Check(const std::filesystem::path& dir);

 private:
  std::shared_ptr<mysql::Pool> db_;
};

}  // namespace platform::migrate
