// The local directory backend. Keys are joined onto the node's directory and refused when they
// would climb out of it; files are created 0666 less the umask, directories 0700.
#include "shared/filestore/local_file_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/http/multipart.h"
#include "platform/http/response.h"
#include "platform/http/static_files.h"
#include "shared/filestore/local_io.h"
#include "shared/filestore/sys_error.h"
#include "shared/ovlog/ovlog.h"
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
  // The old content stays whole until the new one is complete: a failed read changes nothing.
  auto file = ReplacingFile::Create(*place);
  if (!file) return std::unexpected(wrapped("failed to create file", file.error()));
  auto copied = CopyToFd(stream, file->fd(), *place);
  if (!copied) {
    return std::unexpected(wrapped(
        copied.error().reading ? "failed to read bytes from file" : "failed to write bytes to file",
        copied.error().text));
  }
  auto committed = file->Commit();
  if (!committed) {
    return std::unexpected(wrapped("failed to write bytes to file", committed.error()));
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
    if (!copied) return std::unexpected(failed(copied.error().text));
    if (auto closed = fd->Close(); !closed) {
      return std::unexpected(failed(SysErrorText("close", temp, closed.error().code)));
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

FileResult<void> LocalFileBackend::ComposeFile(std::string_view uploadID) {
  if (!isSingleName(uploadID)) {
    return std::unexpected(
        FileError{FileError::Kind::Invalid, "invalid upload ID \"" + std::string(uploadID) + "\""});
  }
  const std::string id(uploadID);
  auto partDir = placeOf("tmp/" + id);
  auto finalPlace = placeOf(id);
  if (!partDir) return std::unexpected(partDir.error());
  if (!finalPlace) return std::unexpected(finalPlace.error());
  auto names = sortedEntries(*partDir);
  if (!names) return std::unexpected(names.error());
  // A target left by an earlier failed attempt is not a part.
  std::erase(*names, id);

  const std::string target = *partDir + "/" + id;
  auto out = OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  if (!out) return std::unexpected(fromFailure(out.error()));
  auto joined = [&]() -> FileResult<void> {
    for (const auto& name : *names) {
      auto appended = appendPart(*partDir + "/" + name, out->get(), target);
      if (!appended) return appended;
    }
    if (auto closed = out->Close(); !closed) {
      return std::unexpected(failed(SysErrorText("close", target, closed.error().code)));
    }
    if (::rename(target.c_str(), finalPlace->c_str()) != 0) {
      const int err = errno;
      return std::unexpected(failed(SysErrorText("rename", target + " " + *finalPlace, err)));
    }
    return {};
  }();
  if (!joined) {
    ::unlink(target.c_str());  // the parts stay for another attempt
    return joined;
  }
  if (auto removed = RemoveTree(*partDir); !removed) {
    ovlog::Error("failed to remove the parts of upload %s: %s", id, removed.error());
  }
  return {};
}

FileResult<void> LocalFileBackend::WriteFormFile(std::string_view key,
                                                 platform::http::FormFile& part) {
  auto place = placeOf(key);
  if (!place) return std::unexpected(place.error());
  if (auto moved = part.MoveTo(*place); !moved) return std::unexpected(failed(moved.error()));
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
