/*
 * Applies numbered SQL migration files from a directory to a MySQL database. Progress is recorded
 * in a one-row schema_migrations table of version and dirty flag. ReadSource pairs up and down
 * files by version in ascending order. Up takes a per-database named lock on one session, reads
 * the recorded version, reruns a migration left dirty, then applies each newer up file between a
 * dirty mark and a clean mark. Check only compares the recorded version with the newest up file
 * and takes no lock. Every failure comes back as a message.
 */
#include "platform/migrate/migrate.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace platform::migrate {
namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations "
    "(version BIGINT NOT NULL PRIMARY KEY, dirty BOOLEAN NOT NULL)";
// Named locks are server-wide: the name carries the database so that runners on different
// databases of one server do not wait for each other.
constexpr std::string_view kLock =
    "SELECT GET_LOCK(CONCAT('orvalis-migrate-', CRC32(DATABASE())), ?)";
constexpr std::string_view kUnlock =
    "SELECT RELEASE_LOCK(CONCAT('orvalis-migrate-', CRC32(DATABASE())))";
// GET_LOCK waits this many seconds for another runner before giving up with 0.
constexpr int kLockWaitSeconds = 60;

struct FileName {
  std::int64_t version = 0;
  std::string name;
  bool up = false;
};

// "<digits>_<name>.up.<ext>" or "<digits>_<name>.down.<ext>"; the name may hold dots.
std::optional<FileName> parseFileName(const std::string& file) {
  // Example: "0042_add.users.up.sql" gives version 42, name "add.users", direction up. "12_x.up"
  // is refused, because no dot before "up" lies after the underscore, so an extension is required.
  const auto underscore = file.find('_');
  // Digits only: from_chars would take a minus sign, and "-0" would pass for version 0.
  if (underscore == std::string::npos || underscore == 0 || file.front() == '-') {
    return std::nullopt;
  }
  FileName out;
  const auto [ptr, ec] = std::from_chars(file.data(), file.data() + underscore, out.version);
  // from_chars must consume exactly the digits before the underscore, so "4a_x.up.sql" is refused;
  // a leading '+' fails the parse.
  if (ec != std::errc{} || ptr != file.data() + underscore || out.version < 0) {
    return std::nullopt;
  }
  const auto extDot = file.rfind('.');
  if (extDot == std::string::npos || extDot <= underscore) {
    return std::nullopt;
  }
  // extDot is past the underscore, which is past position 0, so extDot - 1 cannot wrap.
  const auto dirDot = file.rfind('.', extDot - 1);
  if (dirDot == std::string::npos || dirDot <= underscore) {
    return std::nullopt;
  }
  const auto direction = file.substr(dirDot + 1, extDot - dirDot - 1);
  if (direction != "up" && direction != "down") {
    return std::nullopt;
  }
  out.up = direction == "up";
  out.name = file.substr(underscore + 1, dirDot - underscore - 1);
  return out;
}

std::expected<std::string, std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected("cannot read migration file " + path.filename().string());
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  // Only a hard read error counts as failure; an empty file gives an empty text.
  if (in.bad()) {
    return std::unexpected("cannot read migration file " + path.filename().string());
  }
  return buf.str();
}

bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

std::expected<VersionState, std::string> readVersion(mysql::Session& s) {
  // The table is created on first use, so a fresh database reads as having no row.
  if (auto ok = s.Exec(kCreateTable); !ok) {
    return std::unexpected("cannot create schema_migrations: " + ok.error().detail);
  }
  auto rows = s.Query("SELECT version, dirty FROM schema_migrations LIMIT 1");
  if (!rows) {
    return std::unexpected("cannot read the schema version: " + rows.error().detail);
  }
  VersionState st;
  // With no row, the state stays as constructed and Present is left unset, which makes the next
  // write an INSERT.
  if (!rows->empty()) {
    st.Present = true;
    st.Version = (*rows)[0].Int64(0);
    st.Dirty = (*rows)[0].Bool(1);
  }
  return st;
}

std::expected<void, std::string> writeVersion(mysql::Session& s, VersionState& st,
                                              std::int64_t version, bool dirty) {
  // One row only, changed by a single statement so that it is never missing half-way.
  auto done = st.Present
                  ? s.Exec("UPDATE schema_migrations SET version = ?, dirty = ?", {version, dirty})
                  : s.Exec("INSERT INTO schema_migrations (version, dirty) VALUES (?, ?)",
                           {version, dirty});
  if (!done) {
    return std::unexpected("cannot record schema version " + std::to_string(version) + ": " +
                           done.error().detail);
  }
  // The in-memory state changes only after the statement succeeded, so it always matches the
  // table.
  st.Present = true;
  st.Version = version;
  st.Dirty = dirty;
  return {};
}

// Holds the runner's named lock for the life of the session's use.
class LockGuard {
 public:
  explicit LockGuard(mysql::Session& s) : s_(s) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() {
    if (held_) {
      (void)s_.Query(kUnlock);
    }
  }

  std::expected<void, std::string> acquire() {
    // MySQL's named lock belongs to this session's connection, so every later step of a run must
    // use the same session. A result of 1 means taken; 0 on timeout or NULL on error means not
    // taken.
    auto row = s_.QueryOne(kLock, {kLockWaitSeconds});
    if (!row) {
      return std::unexpected("cannot take the migration lock: " + row.error().detail);
    }
    if (row->IsNull(0) || row->Int64(0) != 1) {
      return std::unexpected("another migration is running on this database");
    }
    held_ = true;
    return {};
  }

 private:
  mysql::Session& s_;
  bool held_ = false;
};

}  // namespace

std::expected<std::vector<Migration>, std::string> ReadSource(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected("migration directory " + dir.string() + " does not exist");
  }
  std::map<std::int64_t, Migration> byVersion;
  // Errors while listing end the loop through `ec` and are reported after it, rather than being
  // thrown.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) {
      continue;
    }
    const auto file = it->path().filename().string();
    const auto parsed = parseFileName(file);
    if (!parsed) {
      continue;
    }
    // std::map keeps the versions sorted, so the result comes out in ascending version order.
    auto& m = byVersion[parsed->version];
    m.Version = parsed->version;
    auto& slot = parsed->up ? m.Up : m.Down;
    if (!slot.empty()) {
      return std::unexpected("two " + std::string(parsed->up ? "up" : "down") +
                             " migrations for version " + std::to_string(parsed->version));
    }
    // A version with only a down file keeps an empty Up; Up and Check skip it.
    slot = it->path();
    // The up file names the migration, whichever of the two the directory lists first.
    if (parsed->up || m.Up.empty()) {
      m.Name = parsed->name;
    }
  }
  if (ec) {
    return std::unexpected("cannot list migration directory " + dir.string() + ": " + ec.message());
  }
  std::vector<Migration> out;
  out.reserve(byVersion.size());
  for (auto& [version, m] : byVersion) {
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<VersionState, std::string> Runner::Version() {
  auto session = db_->Acquire();
  if (!session) {
    return std::unexpected("cannot reach the database: " + session.error().detail);
  }
  return readVersion(*session);
}

namespace {

// Runs one up file between its dirty and its clean mark.
std::expected<void, std::string> applyOne(mysql::Session& s, VersionState& state,
                                          const Migration& m) {
  // The file is read before the dirty mark, so an unreadable file leaves the recorded state
  // untouched.
  auto text = readFile(m.Up);
  if (!text) {
    return std::unexpected(text.error());
  }
  if (auto ok = writeVersion(s, state, m.Version, true); !ok) {
    return std::unexpected(ok.error());
  }
  if (!isBlank(*text)) {
    // If this fails, the row stays dirty at this version, and the next Up reruns this file first.
    if (auto ran = s.ExecMulti(*text); !ran) {
      return std::unexpected("migration " + m.Up.filename().string() +
                             " failed: " + ran.error().detail);
    }
  }
  return writeVersion(s, state, m.Version, false);
}

const Migration* findVersion(const std::vector<Migration>& all, std::int64_t version) {
  auto it = std::find_if(all.begin(), all.end(), [version](const Migration& m) {
    // A version known only from its down file cannot be rerun, so it does not count as found.
    return m.Version == version && !m.Up.empty();
  });
  return it == all.end() ? nullptr : &*it;
}

}  // namespace

std::expected<UpResult, std::string> Runner::Up(const std::filesystem::path& dir) {
  // The directory is read before the database is reached, so a bad directory never touches the
  // schema.
  auto migrations = ReadSource(dir);
  if (!migrations) {
    return std::unexpected(migrations.error());
  }
  auto session = db_->Acquire();
  if (!session) {
    return std::unexpected("cannot reach the database: " + session.error().detail);
  }
  LockGuard lock(*session);
  if (auto ok = lock.acquire(); !ok) {
    return std::unexpected(ok.error());
  }
  // The version is read only after the lock is held, so it includes whatever a runner that held
  // the lock before has applied.
  auto state = readVersion(*session);
  if (!state) {
    return std::unexpected(state.error());
  }
  // From is the starting version. With the row clean at 3 and files 1 to 5, versions 4 and 5 run
  // and the result is Applied from 3 to 5.
  UpResult result{Outcome::NoChange, state->Version, state->Version};
  if (state->Dirty) {
    // A run that died (or failed) inside this file: the files are written to run again, so
    // running it once more finishes what it started.
    const Migration* dirty = findVersion(*migrations, state->Version);
    if (dirty == nullptr) {
      return std::unexpected("database version " + std::to_string(state->Version) +
                             " is dirty and its migration file is not in " + dir.string());
    }
    if (auto ok = applyOne(*session, *state, *dirty); !ok) {
      return std::unexpected(ok.error());
    }
    result.outcome = Outcome::Applied;
  }
  // After a dirty rerun, state->Version is that version and is now clean, so the loop resumes just
  // past it. A failure partway returns only the error, though the table keeps the last clean
  // version reached.
  for (const auto& m : *migrations) {
    if (m.Version <= state->Version || m.Up.empty()) {
      continue;
    }
    if (auto ok = applyOne(*session, *state, m); !ok) {
      return std::unexpected(ok.error());
    }
    result = UpResult{Outcome::Applied, result.From, m.Version};
  }
  return result;
}

std::expected<void, std::string> Runner::Check(const std::filesystem::path& dir) {
  // Version takes its own session, and the check holds no lock, so it may run while an Up is in
  // progress.
  auto state = Version();
  if (!state) {
    return std::unexpected(state.error());
  }
  if (state->Dirty) {
    return std::unexpected("database version " + std::to_string(state->Version) +
                           " is dirty: a migration did not finish; run \"orvalis migrate up\" "
                           "to finish it");
  }
  auto migrations = ReadSource(dir);
  if (!migrations) {
    // An unreadable or missing directory is not an error here, unlike in Up.
    return {};  // nothing to compare with: the schema is taken as it is
  }
  std::int64_t newest = 0;
  for (const auto& m : *migrations) {
    // Only up files count. A database newer than every file passes, and so does an empty
    // directory, since newest stays 0.
    if (!m.Up.empty()) newest = std::max(newest, m.Version);
  }
  if (state->Version < newest) {
    return std::unexpected("database version " + std::to_string(state->Version) +
                           " is older than the migrations (" + std::to_string(newest) +
                           "); run \"orvalis migrate up\"");
  }
  return {};
}

}  // namespace platform::migrate
