// The local directory backend. Keys are joined onto the node's directory and refused when they
// would climb out of it; files are created 0666 less the umask, directories 0700.
#include "shared/filestore/local_file_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <cerrno>
#include <vector>

#include "platform/http/multipart.h"
#include "platform/http/response.h"
#include "platform/http/static_files.h"
#include "shared/filestore/local_io.h"
#include "shared/filestore/sys_error.h"
#include "shared/ovlog/ovlog.h"
#include "utils/fault_points.h"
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

// Upload IDs name one directory below tmp/: a single plain name.
bool isSingleName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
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

FileResult<LocalFileBackend::StagedPlaces> LocalFileBackend::stagedPlaces(
    std::string_view uploadID) const {
  if (!isSingleName(uploadID)) {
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
    const std::string offsetText = journal->substr(kAppending.size());
    off_t from = 0;
    const auto [end, ec] =
        std::from_chars(offsetText.data(), offsetText.data() + offsetText.size(), from);
    if (ec != std::errc() || end != offsetText.data() + offsetText.size() || from < 0) {
      return std::unexpected(failed("unreadable append record " + *journal + " of upload " + id));
    }
    auto appended =
        appendStaged(places->joined, places->partDir + "/" + *journal, from);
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

FileResult<void> LocalFileBackend::WriteFormFile(std::string_view key,
                                                 platform::http::FormFile& part) {
  auto place = placeOf(key);
  if (!place) return std::unexpected(place.error());
  if (auto full = noSpaceForTests(*place)) return std::unexpected(*full);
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
