// The local directory backend. Keys are joined onto the node's directory and refused when they
// would climb out of it; files are created 0666 less the umask, directories 0700.
#include "shared/filestore/local_file_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <cerrno>
#include <vector>

#include "platform/fs/stale_temps.h"
#include "platform/http/multipart.h"
#include "platform/http/response.h"
#include "platform/http/static_files.h"
#include "shared/filestore/local_io.h"
#include "shared/filestore/sys_error.h"
#include "shared/ovlog/ovlog.h"
#include "utils/fault_points.h"
#include "utils/paths.h"
#include "utils/utils.h"

namespace orvalis {

using namespace filestore;  // the local I/O helpers
namespace {

constexpr mode_t kFileMode = 0666;
constexpr mode_t kDirMode = 0700;

FileError failed(std::string text) { return FileError{FileError::Kind::Failed, std::move(text)}; }

FileError wrapped(std::string_view what, const std::string& cause) {
  return failed(std::string(what) + ": " + cause);
}

FileError::Kind kindOf(int err) {
  return err == ENOENT ? FileError::Kind::NotFound : FileError::Kind::Failed;
}

FileError fromErrno(std::string_view op, const std::string& path, int err) {
  return FileError{kindOf(err), SysErrorText(op, path, err)};
}

FileError fromFailure(const SysFailure& f) { return FileError{kindOf(f.err), f.text}; }

// A failed write whose cause is a full disk or quota, marked so that callers can say so.
FileError withNoSpace(FileError e) {
  if (platform::fs::MentionsNoSpace(e.text)) e.kind = FileError::Kind::NoSpace;
  return e;
}

// A full disk as a test asks for it at a write.
std::optional<FileError> noSpaceForTests(const std::string& place) {
  if (!faults::Hit("local.write.no-space")) return std::nullopt;
  return FileError{FileError::Kind::NoSpace, SysErrorText("write", place, ENOSPC)};
}

// The entries of a directory, sorted byte by byte (std::string compares like memcmp).
std::expected<std::vector<std::string>, FileError> sortedEntries(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return std::unexpected(fromErrno("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(fromErrno("readdirent", dir, errno));
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<void, FileError> appendPart(const std::string& part, int outFd,
                                          const std::string& outName) {
  auto in = OpenFile(part, O_RDONLY);
  if (!in) return std::unexpected(fromFailure(in.error()));
  FdReader reader(in->get(), false, part);
  auto copied = CopyToFd(reader, outFd, outName);
  if (!copied) return std::unexpected(failed(copied.error().text));
  return {};
}

}  // namespace

LocalFileBackend::LocalFileBackend(std::string directory)
    : directory_(std::move(directory)),
      root_(utils::ContainedPath(directory_, "").value_or(directory_)) {}

FileResult<std::string> LocalFileBackend::placeOf(std::string_view key, bool allowRoot) const {
  auto place = utils::ContainedPath(directory_, key);
  if (!place || (!allowRoot && *place == root_)) {
    return std::unexpected(FileError{FileError::Kind::Invalid,
                                     "invalid key \"" + std::string(key) +
                                         "\": it must name a file inside the storage directory"});
  }
  return *place;
}

FileResult<void> LocalFileBackend::CreateFile(std::string_view key) {
  auto place = placeOf(key);
  if (!place) return std::unexpected(place.error());
  auto fd = OpenFile(*place, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  if (!fd) return std::unexpected(wrapped("failed to create file", fd.error().text));
  if (auto closed = fd->Close(); !closed) {
    return std::unexpected(
        wrapped("failed to create file", SysErrorText("close", *place, closed.error().code)));
  }
  return {};
}

FileResult<void> LocalFileBackend::CreateDirectory(std::string_view key) {
  auto place = placeOf(key, true);
  if (!place) return std::unexpected(place.error());
  auto made = MakeDirs(*place, kDirMode);
  if (!made) return std::unexpected(wrapped("failed to create directory", made.error()));
  return {};
}

FileResult<std::int64_t> LocalFileBackend::FileSize(std::string_view key) {
  auto place = placeOf(key);
  if (!place) return std::unexpected(place.error());
  struct stat st {};
  if (::stat(place->c_str(), &st) != 0) return std::unexpected(fromErrno("stat", *place, errno));
  return static_cast<std::int64_t>(st.st_size);
}

FileResult<ByteReaderPtr> LocalFileBackend::ReadFile(std::string_view key) {
  auto place = placeOf(key);
  if (!place) return std::unexpected(place.error());
  auto fd = OpenFile(*place, O_RDONLY);
  if (!fd) return std::unexpected(fromFailure(fd.error()));
  return std::make_unique<FdReader>(fd->release(), true, *place);
}

bool LocalFileBackend::FileExists(std::string_view key) {
  auto place = placeOf(key);
  return place && utils::FileExists(*place);
}

FileResult<void> LocalFileBackend::WriteFile(std::string_view key, ByteReader& stream,
                                             std::int64_t /*size*/) {
  auto place = placeOf(key);
  if (!place) return std::unexpected(place.error());
  if (auto full = noSpaceForTests(*place)) return std::unexpected(*full);
  // The old content stays whole until the new one is complete: a failed read changes nothing.
  auto file = ReplacingFile::Create(*place);
  if (!file) return std::unexpected(withNoSpace(wrapped("failed to create file", file.error())));
  auto copied = CopyToFd(stream, file->fd(), *place);
  if (!copied) {
    if (copied.error().reading) {
      return std::unexpected(wrapped("failed to read bytes from file", copied.error().text));
    }
    return std::unexpected(withNoSpace(wrapped("failed to write bytes to file", copied.error().text)));
  }
  auto committed = file->Commit();
  if (!committed) {
    return std::unexpected(withNoSpace(wrapped("failed to write bytes to file", committed.error())));
  }
  return {};
}

FileResult<void> LocalFileBackend::CopyFileFromReader(std::string_view key, ByteReader& stream,
                                                      std::int64_t /*size*/) {
  auto place = placeOf(key);
  if (!place) return std::unexpected(place.error());
  const std::string tempDir = *placeOf("tmp/" + utils::NewID());
  (void)MakeDirs(tempDir, kDirMode);  // a failure shows when the file is opened
  const std::string temp = tempDir + "/" + BaseName(*place);
  auto result = [&]() -> FileResult<void> {
    auto fd = OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
    if (!fd) return std::unexpected(fromFailure(fd.error()));
    auto copied = CopyToFd(stream, fd->get(), temp);
    if (!copied) return std::unexpected(withNoSpace(failed(copied.error().text)));
    if (auto closed = fd->Close(); !closed) {
      return std::unexpected(withNoSpace(failed(SysErrorText("close", temp, closed.error().code))));
    }
    if (::rename(temp.c_str(), place->c_str()) != 0) {
      const int err = errno;
      return std::unexpected(failed(SysErrorText("rename", temp + " " + *place, err)));
    }
    return {};
  }();
  // Removed on failure too, so an interrupted copy leaves nothing behind.
  if (auto removed = RemoveTree(tempDir); !removed) {
    ovlog::Error("failed to remove temprary directory %s: %s", tempDir, removed.error());
  }
  return result;
}

// The parts' folder of an upload holds its parts ("<id><part>"), the object they are joined
// into (kJoined) and, while a part is being appended to it, that part renamed to kAppending +
// the object's size before the append; neither name begins with the upload ID, so no part can
// take it. Each step is a rename or an append that a retry can redo: a retry cuts the object
// back to the size in the name and appends that part again, so no part is in it twice.
namespace {
constexpr std::string_view kJoined = ".joined";
constexpr std::string_view kAppending = ".appending-";

// Every part must be a file that can be read before the first one is consumed: a failure
// found before joining changes nothing.
FileResult<void> checkParts(const std::string& partDir, const std::vector<std::string>& parts) {
  for (const auto& name : parts) {
    const std::string path = partDir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fromErrno("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fromErrno("read", path, EISDIR));
  }
  return {};
}
}  // namespace

// Parts that arrive in order are written straight into kJoined (BeginPartInPlace): while one is
// written, kWriting + the offset where it begins names it (its content is the part's name, its
// lock is held by the writer), renamed to kInPlace + that offset once the part is accepted. The
// records tell where each part in place begins, so that a part sent later that sorts before one
// of them can still take its place: the finish then splits the parts in place back out. A marker
// whose writer is gone (its lock free) is cut back: kJoined is truncated to its offset.
namespace {
constexpr std::string_view kWriting = ".writing-";
constexpr std::string_view kInPlace = ".in-place-";
constexpr std::string_view kSplitting = ".splitting";

FileError stoppedForTests() { return failed("stopped for a test"); }

std::optional<off_t> offsetIn(std::string_view name, std::string_view prefix) {
  const std::string_view text = name.substr(prefix.size());
  off_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return std::nullopt;
  }
  return v;
}

// Held while the records of a parts' folder are read or changed: the writers of parts and the
// finish take turns on it, in this process and any other.
class FolderLock {
 public:
  explicit FolderLock(int dirFd) : fd_(dirFd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() { ::flock(fd_, LOCK_UN); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

std::expected<UniqueFd, FileError> openFolder(const std::string& dir) {
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fromFailure(fd.error()));
  return std::move(*fd);
}

std::optional<off_t> sizeAt(int dirFd, std::string_view name) {
  struct stat st {};
  if (::fstatat(dirFd, std::string(name).c_str(), &st, 0) != 0) return std::nullopt;
  return st.st_size;
}

// A part in kJoined: where it begins and its name.
struct InPlacePart {
  off_t from = 0;
  std::string name;
  std::string record;  // its entry in the folder
};

// What a parts' folder holds, seen under its lock.
struct FolderState {
  std::vector<InPlacePart> inPlace;  // by offset
  std::vector<std::string> parts;    // staged under their keys, sorted
  std::optional<off_t> joinedSize;
  bool writing = false;  // a part is being written into kJoined now
  bool other = false;    // an append or a split in progress, or a name of no kind
};

std::string contentAt(int dirFd, const std::string& name) {
  std::string text;
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buf[512];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Cuts kJoined back to where the part of the marker began (removes it when the part was its
// first), then the marker.
void cutBack(int dirFd, int joinedFd, const std::string& marker, off_t from) {
  if (from == 0) {
    ::unlinkat(dirFd, std::string(kJoined).c_str(), 0);
  } else if (joinedFd >= 0) {
    (void)::ftruncate(joinedFd, from);
  } else {
    UniqueFd joined(::openat(dirFd, std::string(kJoined).c_str(), O_WRONLY | O_CLOEXEC));
    if (joined) (void)::ftruncate(joined.get(), from);
  }
  ::unlinkat(dirFd, marker.c_str(), 0);
}

// Reads the folder under its lock; a marker whose writer is gone is cut back on the way.
std::expected<FolderState, FileError> folderState(int dirFd, const std::string& partDir,
                                                  const std::string& id) {
  auto names = sortedEntries(partDir);
  if (!names) return std::unexpected(names.error());
  FolderState state;
  for (auto& name : *names) {
    if (name == kJoined) continue;
    if (name == kSplitting) {
      ::unlinkat(dirFd, name.c_str(), 0);  // a split copy that stopped: made again
    } else if (name.starts_with(kWriting)) {
      const auto from = offsetIn(name, kWriting);
      UniqueFd marker(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC));
      if (from && marker && ::flock(marker.get(), LOCK_EX | LOCK_NB) == 0) {
        cutBack(dirFd, -1, name, *from);
      } else {
        state.writing = true;
      }
    } else if (name.starts_with(kInPlace)) {
      const auto from = offsetIn(name, kInPlace);
      if (!from) return std::unexpected(failed("unreadable record " + name + " of upload " + id));
      state.inPlace.push_back({*from, contentAt(dirFd, name), name});
    } else if (name.starts_with(id) && name != id) {
      state.parts.push_back(std::move(name));
    } else {
      state.other = true;
    }
  }
  std::sort(state.inPlace.begin(), state.inPlace.end(),
            [](const InPlacePart& a, const InPlacePart& b) { return a.from < b.from; });
  state.joinedSize = sizeAt(dirFd, kJoined);
  return state;
}

// Copies len bytes from the offset of one file to the start of the other.
FileResult<void> copyRange(int in, off_t from, off_t len, int out, const std::string& outName) {
  off_t at = from;
  while (len > 0) {
    const ssize_t n = ::copy_file_range(in, &at, out, nullptr, static_cast<std::size_t>(len), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(withNoSpace(fromErrno("write", outName, n < 0 ? errno : EIO)));
    len -= n;
  }
  return {};
}

// Puts the parts in kJoined back under their own keys, unless one is there already (sent
// again later, so it wins), then kJoined goes and the records last: a retry after a stop at
// any point finds either the records and kJoined (and splits again what is missing) or the
// records alone (and only removes them).
FileResult<void> splitOut(int dirFd, const std::string& partDir, const std::string& id,
                          const FolderState& state) {
  UniqueFd joined(::openat(dirFd, std::string(kJoined).c_str(), O_RDONLY | O_CLOEXEC));
  if (!joined) return std::unexpected(fromErrno("open", partDir + "/" + std::string(kJoined), errno));
  for (std::size_t i = 0; i < state.inPlace.size(); ++i) {
    const InPlacePart& p = state.inPlace[i];
    const std::string key = id + p.name;
    if (std::binary_search(state.parts.begin(), state.parts.end(), key)) continue;
    const off_t end = i + 1 < state.inPlace.size() ? state.inPlace[i + 1].from : *state.joinedSize;
    const std::string temp = partDir + "/" + std::string(kSplitting);
    UniqueFd out(::openat(dirFd, std::string(kSplitting).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (!out) return std::unexpected(withNoSpace(fromErrno("open", temp, errno)));
    if (auto copied = copyRange(joined.get(), p.from, end - p.from, out.get(), temp); !copied) {
      return copied;
    }
    if (auto closed = out.Close(); !closed) {
      return std::unexpected(withNoSpace(fromErrno("close", temp, closed.error().code)));
    }
    if (::renameat(dirFd, std::string(kSplitting).c_str(), dirFd, key.c_str()) != 0) {
      return std::unexpected(fromErrno("rename", temp, errno));
    }
    if (faults::Hit("compose.split-part")) return std::unexpected(stoppedForTests());
  }
  if (::unlinkat(dirFd, std::string(kJoined).c_str(), 0) != 0) {
    return std::unexpected(fromErrno("remove", partDir + "/" + std::string(kJoined), errno));
  }
  if (faults::Hit("compose.split-joined-removed")) return std::unexpected(stoppedForTests());
  return {};
}

FileResult<void> forgetInPlace(int dirFd, const std::string& partDir, const FolderState& state) {
  for (const InPlacePart& p : state.inPlace) {
    if (::unlinkat(dirFd, p.record.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(fromErrno("remove", partDir + "/" + p.record, errno));
    }
  }
  return {};
}

// A part being written into kJoined: the writer holds the lock of its marker until the part is
// accepted (the marker becomes its record) or dropped (kJoined is cut back).
class LocalPartInPlace final : public platform::http::FormFileTarget {
 public:
  LocalPartInPlace(UniqueFd dir, UniqueFd marker, std::string markerName, UniqueFd joined,
                   off_t from)
      : dir_(std::move(dir)),
        marker_(std::move(marker)),
        markerName_(std::move(markerName)),
        joined_(std::move(joined)),
        from_(from) {}
  ~LocalPartInPlace() override {
    if (accepted_) return;
    const FolderLock lock(dir_.get());
    cutBack(dir_.get(), joined_.get(), markerName_, from_);
  }

  int Fd() const override { return joined_.get(); }

  std::expected<void, std::string> Accept() override {
    const FolderLock lock(dir_.get());
    const std::string record = std::string(kInPlace) + std::to_string(from_);
    if (::renameat(dir_.get(), markerName_.c_str(), dir_.get(), record.c_str()) != 0) {
      return std::unexpected(SysErrorText("rename", markerName_ + " " + record, errno));
    }
    accepted_ = true;
    return {};
  }

 private:
  UniqueFd dir_;
  UniqueFd marker_;
  std::string markerName_;
  UniqueFd joined_;
  off_t from_;
  bool accepted_ = false;
};

// Whether a part may go into kJoined now: nothing but parts in place in the folder, no other
// part being written, and a name after the last of them.
bool takesInPlace(const FolderState& state, std::string_view part) {
  if (state.writing || state.other || !state.parts.empty()) return false;
  if (state.inPlace.empty()) return !state.joinedSize;
  return state.joinedSize && *state.joinedSize >= state.inPlace.back().from &&
         part > state.inPlace.back().name;
}
}  // namespace

std::unique_ptr<platform::http::FormFileTarget> LocalFileBackend::BeginPartInPlace(
    std::string_view uploadID, std::string_view part) {
  auto places = stagedPlaces(uploadID);
  if (!places || !utils::IsSingleName(part, utils::NameRule::Segment)) return nullptr;
  // A finished upload's object is in place: a part for it is refused, and is staged nowhere.
  if (utils::FileExists(places->finalPlace) || !MakeDirs(places->partDir, kDirMode)) {
    return nullptr;
  }
  auto dir = openFolder(places->partDir);
  if (!dir) return nullptr;
  const FolderLock lock(dir->get());
  auto state = folderState(dir->get(), places->partDir, std::string(uploadID));
  if (!state || !takesInPlace(*state, part)) return nullptr;
  const off_t from = state->joinedSize.value_or(0);
  std::string markerName = std::string(kWriting) + std::to_string(from);
  UniqueFd marker(::openat(dir->get(), markerName.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!marker) return nullptr;
  UniqueFd joined;
  if (::flock(marker.get(), LOCK_EX | LOCK_NB) == 0 &&
      platform::fs::WriteAll(marker.get(), part).has_value()) {
    joined = UniqueFd(::openat(dir->get(), std::string(kJoined).c_str(),
                               O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode));
  }
  if (!joined || ::lseek(joined.get(), from, SEEK_SET) != from) {
    ::unlinkat(dir->get(), markerName.c_str(), 0);
    return nullptr;
  }
  return std::make_unique<LocalPartInPlace>(std::move(*dir), std::move(marker),
                                            std::move(markerName), std::move(joined), from);
}

// Before a join: what is in kJoined stays there when every part staged under its key sorts
// after the parts in place (they are appended to it); otherwise the parts in place go back
// under their keys and the join starts over from the first part. Either way no record stays,
// so no part goes into kJoined any more.
FileResult<void> LocalFileBackend::settleInPlace(const std::string& partDir,
                                                 const std::string& id) {
  auto dir = openFolder(partDir);
  if (!dir) {
    return dir.error().kind == FileError::Kind::NotFound ? FileResult<void>{}
                                                         : std::unexpected(dir.error());
  }
  const FolderLock lock(dir->get());
  auto state = folderState(dir->get(), partDir, id);
  if (!state) return std::unexpected(state.error());
  if (state->writing) {
    return std::unexpected(failed("a part of upload " + id + " is still being written"));
  }
  if (state->inPlace.empty()) return {};
  const std::string last = id + state->inPlace.back().name;
  const bool inOrder = std::all_of(state->parts.begin(), state->parts.end(),
                                   [&last](const std::string& p) { return p > last; });
  if (state->joinedSize && !inOrder) {
    if (auto split = splitOut(dir->get(), partDir, id, *state); !split) return split;
  }
  if (auto forgotten = forgetInPlace(dir->get(), partDir, *state); !forgotten) return forgotten;
  if (faults::Hit("compose.in-place-settled")) return std::unexpected(stoppedForTests());
  return {};
}

FileResult<LocalFileBackend::StagedPlaces> LocalFileBackend::stagedPlaces(
    std::string_view uploadID) const {
  if (!utils::IsSingleName(uploadID, utils::NameRule::Segment)) {
    return std::unexpected(
        FileError{FileError::Kind::Invalid, "invalid upload ID \"" + std::string(uploadID) + "\""});
  }
  const std::string id(uploadID);
  auto partDir = placeOf("tmp/" + id);
  if (!partDir) return std::unexpected(partDir.error());
  auto finalPlace = placeOf(id);
  if (!finalPlace) return std::unexpected(finalPlace.error());
  return StagedPlaces{*partDir, *partDir + "/" + std::string(kJoined), *finalPlace};
}

// Appends one part to the joined object: renamed first to the name that records where its
// bytes begin, removed once they are all in.
FileResult<void> LocalFileBackend::appendStaged(const std::string& target,
                                                const std::string& journal, off_t from) {
  auto out = OpenFile(target, O_WRONLY);
  if (!out) return std::unexpected(withNoSpace(fromFailure(out.error())));
  // What an interrupted append left goes: the part is appended whole again.
  if (::ftruncate(out->get(), from) != 0 || ::lseek(out->get(), from, SEEK_SET) < 0) {
    return std::unexpected(withNoSpace(fromErrno("truncate", target, errno)));
  }
  if (faults::Hit("compose.before-append")) return std::unexpected(failed("stopped for a test"));
  if (auto full = noSpaceForTests(target)) return std::unexpected(*full);
  auto appended = appendPart(journal, out->get(), target);
  if (!appended) return std::unexpected(withNoSpace(appended.error()));
  if (auto closed = out->Close(); !closed) {
    return std::unexpected(
        withNoSpace(failed(SysErrorText("close", target, closed.error().code))));
  }
  if (faults::Hit("compose.after-append")) return std::unexpected(failed("stopped for a test"));
  if (::unlink(journal.c_str()) != 0) {
    return std::unexpected(fromErrno("remove", journal, errno));
  }
  return {};
}

FileResult<void> LocalFileBackend::ComposeStaged(std::string_view uploadID) {
  auto places = stagedPlaces(uploadID);
  if (!places) return std::unexpected(places.error());
  const std::string id(uploadID);
  if (auto settled = settleInPlace(places->partDir, id); !settled) return settled;
  auto names = sortedEntries(places->partDir);
  if (!names) return std::unexpected(names.error());
  std::optional<std::string> journal;
  std::vector<std::string> parts;
  bool joinedExists = false;
  for (auto& name : *names) {
    if (name == kJoined) {
      joinedExists = true;
    } else if (name == id) {
      // A target that an earlier version's failed attempt left beside the parts.
      ::unlink((places->partDir + "/" + name).c_str());
    } else if (name.starts_with(kAppending)) {
      journal = std::move(name);
    } else {
      parts.push_back(std::move(name));
    }
  }
  if (auto checked = checkParts(places->partDir, parts); !checked) return checked;
  if (!joinedExists) {
    if (parts.empty()) {
      return std::unexpected(FileError{FileError::Kind::NotFound, "no parts found for upload " + id});
    }
    // The first part becomes the object the others are appended to: no copy of its bytes.
    const std::string first = places->partDir + "/" + parts.front();
    if (::rename(first.c_str(), places->joined.c_str()) != 0) {
      const int err = errno;
      return std::unexpected(failed(SysErrorText("rename", first + " " + places->joined, err)));
    }
    parts.erase(parts.begin());
    if (faults::Hit("compose.first-renamed")) return std::unexpected(failed("stopped for a test"));
  }
  if (journal) {
    const auto from = offsetIn(*journal, kAppending);
    if (!from) {
      return std::unexpected(failed("unreadable append record " + *journal + " of upload " + id));
    }
    auto appended = appendStaged(places->joined, places->partDir + "/" + *journal, *from);
    if (!appended) return appended;
  }
  for (const auto& name : parts) {
    struct stat st {};
    if (::stat(places->joined.c_str(), &st) != 0) {
      return std::unexpected(fromErrno("stat", places->joined, errno));
    }
    const std::string from = places->partDir + "/" + name;
    const std::string journalPath =
        places->partDir + "/" + std::string(kAppending) + std::to_string(st.st_size);
    if (::rename(from.c_str(), journalPath.c_str()) != 0) {
      const int err = errno;
      return std::unexpected(failed(SysErrorText("rename", from + " " + journalPath, err)));
    }
    auto appended = appendStaged(places->joined, journalPath, st.st_size);
    if (!appended) return appended;
  }
  return {};
}

FileResult<std::int64_t> LocalFileBackend::StagedSize(std::string_view uploadID) {
  auto places = stagedPlaces(uploadID);
  if (!places) return std::unexpected(places.error());
  struct stat st {};
  if (::stat(places->joined.c_str(), &st) != 0) {
    return std::unexpected(fromErrno("stat", places->joined, errno));
  }
  return static_cast<std::int64_t>(st.st_size);
}

FileResult<void> LocalFileBackend::PublishStaged(std::string_view uploadID) {
  auto places = stagedPlaces(uploadID);
  if (!places) return std::unexpected(places.error());
  if (::rename(places->joined.c_str(), places->finalPlace.c_str()) != 0) {
    const int err = errno;
    return std::unexpected(
        FileError{kindOf(err), SysErrorText("rename", places->joined + " " + places->finalPlace, err)});
  }
  return {};
}

FileResult<void> LocalFileBackend::RemoveStaged(std::string_view uploadID) {
  auto places = stagedPlaces(uploadID);
  if (!places) return std::unexpected(places.error());
  if (auto removed = RemoveTree(places->partDir); !removed) {
    return std::unexpected(failed("failed to remove the parts of upload " + std::string(uploadID) +
                                  ": " + removed.error()));
  }
  return {};
}

std::string LocalFileBackend::SpoolDirectory() const {
  return (std::filesystem::path(directory_) / "tmp").string();
}

std::size_t LocalFileBackend::RemoveAbandoned(std::chrono::seconds age) {
  return platform::fs::RemoveAbandonedSpools(SpoolDirectory(), platform::http::kFormSpoolBase,
                                             age);
}

FileResult<void> LocalFileBackend::WriteFormFile(std::string_view key,
                                                 platform::http::FormFile& part) {
  auto place = placeOf(key);
  if (!place) return std::unexpected(place.error());
  if (auto full = noSpaceForTests(*place)) return std::unexpected(*full);
  if (part.WrittenToTarget()) {
    // Its bytes went into the joined object as they arrived; accepting the part keeps them.
    if (!part.TargetError().empty()) return std::unexpected(withNoSpace(failed(part.TargetError())));
    return {};
  }
  if (auto moved = part.MoveTo(*place); !moved) {
    return std::unexpected(withNoSpace(failed(moved.error())));
  }
  return {};
}

FileResult<void> LocalFileBackend::RemoveFile(std::string_view key) {
  auto place = placeOf(key);
  if (!place) return std::unexpected(place.error());
  if (::remove(place->c_str()) != 0) {
    FileError e = fromErrno("remove", *place, errno);
    e.text = "failed to remove file: " + e.text;
    return std::unexpected(e);
  }
  return {};
}

FileResult<void> LocalFileBackend::ServeFile(std::string_view key, std::string_view /*disposition*/,
                                             const platform::http::Request& r,
                                             platform::http::Response& w) {
  auto place = placeOf(key);
  struct stat st {};
  // Keys name files only: a directory (or a refused key) is as missing as an absent file, so no
  // listing of a node's directories is ever served.
  if (!place || (::stat(place->c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    w = platform::http::Response::Error(404, "404 page not found");
    return {};
  }
  platform::http::ServeFile(r, w, *place);
  return {};
}

FileResult<void> LocalFileBackend::AppendFile(ByteReader& stream, std::string_view path) {
  auto place = placeOf(path);
  if (!place) return std::unexpected(place.error());
  auto fd = OpenFile(*place, O_WRONLY | O_APPEND | O_CREAT, 0700);
  if (!fd) return std::unexpected(fromFailure(fd.error()));
  auto copied = CopyToFd(stream, fd->get(), *place);
  if (!copied) return std::unexpected(failed(copied.error().text));
  if (auto closed = fd->Close(); !closed) {
    return std::unexpected(failed(SysErrorText("close", *place, closed.error().code)));
  }
  return {};
}

}  // namespace orvalis
