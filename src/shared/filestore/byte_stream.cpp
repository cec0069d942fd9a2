// Stream adapters over a descriptor and over a string.
#include "shared/filestore/byte_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/filestore/sys_error.h"

namespace orvalis {

using namespace filestore;  // the local I/O helpers

FdReader::FdReader(int fd, bool owned, std::string name)
    : fd_(fd), owned_(owned), name_(std::move(name)) {}

FdReader::~FdReader() {
  // Closes the descriptor only when it was given to this reader to own, and never a negative one.
  if (owned_ && fd_ >= 0) ::close(fd_);
}

ReadResult FdReader::Read(char* buf, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd_, buf, n);
    // A read cut short by a signal is retried. Any other failure becomes the error text, and 0
    // means end of input.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(SysErrorText("read", name_, errno));
  }
}

ReadResult StringReader::Read(char* buf, std::size_t n) {
  // Copies at most what is left past offset_, so once everything is consumed each read returns 0.
  const std::size_t take = std::min(n, data_.size() - offset_);
  std::memcpy(buf, data_.data() + offset_, take);
  offset_ += take;
  return take;
}

std::expected<std::string, std::string> ReadWholeStream(ByteReader& reader) {
  std::string out;
  std::vector<char> block(64 * 1024);
  while (true) {
    auto got = reader.Read(block.data(), block.size());
    if (!got) return std::unexpected(got.error());
    // A zero-byte read ends the loop; an error discards whatever was read before it.
    if (*got == 0) return out;
    out.append(block.data(), *got);
  }
}

}  // namespace orvalis
