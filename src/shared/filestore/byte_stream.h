// A byte stream as the file backends take and give it: a reader pulled block by block, so no
// operation needs a whole file in memory. Adapters over a file descriptor and over a string.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvalis {

// The count of bytes read (0 at the end of the stream) or the error's text.
using ReadResult = std::expected<std::size_t, std::string>;

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes into buf. A short count is not the end; only 0 is.
  virtual ReadResult Read(char* buf, std::size_t n) = 0;
  // The open file behind the stream, or -1. Lets a local copy move bytes inside the kernel
  // (copy_file_range, sendfile) from the stream's current offset.
  virtual int Fd() const { return -1; }
};

using ByteReaderPtr = std::unique_ptr<ByteReader>;

// Reads a file descriptor from its current offset; closes it at the end of its life when owned.
class FdReader final : public ByteReader {
 public:
  FdReader(int fd, bool owned, std::string name);
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  ReadResult Read(char* buf, std::size_t n) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  bool owned_;
  std::string name_;  // for error texts: "read <name>: ..."
};

// Reads a string held by the reader (tests, small generated documents).
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  ReadResult Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// Reads the whole rest of a stream into a string: for small objects only (thumbnails, tests).
std::expected<std::string, std::string> ReadWholeStream(ByteReader& reader);

// The block size of every copy between streams and files.
inline constexpr std::size_t kFileCopyBlock = 256 * 1024;

}  // namespace orvalis
