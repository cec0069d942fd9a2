/*
 * Writes and checks the marker file that ties a local storage directory to one node ID.
 * CheckNodeDirectory first requires the path to exist and be a directory, then opens the marker.
 * When no marker exists it calls MarkNodeDirectory to create one. When a marker is present it
 * compares the trimmed contents with the expected ID and reports a different ID through otherNode,
 * leaving the caller to decide what a mismatch means.
 */
#include "shared/filestore/node_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/filestore/local_io.h"
#include "shared/filestore/sys_error.h"

namespace orvalis::filestore {
namespace {

std::string markerPath(const std::string& directory) {
  return directory + "/" + std::string(kNodeMarker);
}

// Drops trailing newlines, carriage returns and spaces, so a marker holding "n1\r\n" matches the
// ID "n1".
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> MarkNodeDirectory(const std::string& directory,
                                             std::string_view nodeID) {
  const std::string path = markerPath(directory);
  // O_TRUNC makes rewriting a marker replace its old contents rather than leave a longer tail
  // behind the new ID.
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return fd.error().text;
  const std::string text = std::string(nodeID) + "\n";
  if (auto wrote = platform::fs::WriteAll(fd->get(), text); !wrote) {
    return SysErrorText("write", path, wrote.error().code);
  }
  // Close is checked because some write failures only surface when the descriptor is closed.
  if (auto closed = fd->Close(); !closed) return SysErrorText("close", path, closed.error().code);
  return std::nullopt;
}

NodeDirectoryCheck CheckNodeDirectory(const std::string& directory, std::string_view nodeID) {
  NodeDirectoryCheck check;
  struct stat st {};
  // A missing directory gets its own wording; any other stat failure is reported with the system
  // error text.
  if (::stat(directory.c_str(), &st) != 0) {
    const int err = errno;
    check.refusal = err == ENOENT ? "its directory \"" + directory +
                                        "\" is missing (is its disk or share mounted?)"
                                  : SysErrorText("stat", directory, err);
    return check;
  }
  if (!S_ISDIR(st.st_mode)) {
    check.refusal = "\"" + directory + "\" is not a directory";
    return check;
  }
  const std::string path = markerPath(directory);
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) {
    // Only a missing marker leads to writing one; any other open failure refuses the node.
    if (fd.error().err != ENOENT) {
      check.refusal = fd.error().text;
      return check;
    }
    if (auto err = MarkNodeDirectory(directory, nodeID)) {
      check.refusal = "cannot write its marker: " + *err;
      return check;
    }
    check.markedNow = true;
    return check;
  }
  // A single read of at most 128 bytes; anything past that is not compared.
  char buf[128];
  const ssize_t n = ::read(fd->get(), buf, sizeof buf);
  if (n < 0) {
    check.refusal = SysErrorText("read", path, errno);
    return check;
  }
  const std::string named = trimmed(std::string(buf, static_cast<std::size_t>(n)));
  // A mismatch is recorded without setting a refusal.
  if (named != nodeID) check.otherNode = named;
  return check;
}

}  // namespace orvalis::filestore
