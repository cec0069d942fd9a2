// A ZIP archive written as a stream: entries go out one after the other while their bytes are
// fed in, compressed with Deflate, names flagged as UTF-8. Nothing is seeked back to: sizes and
// checksums follow each entry's data, and entries of unknown size carry Zip64 fields, so no
// entry or archive size limit applies. What the archive writes goes to a caller's sink.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform::archive {

// Where the archive's bytes go, in order. Write returns false when the bytes cannot be taken
// (the reader is gone): the archive then fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(std::string_view bytes) = 0;
};

class ZipWriter {
 public:
  // A writer over the sink, which must outlive it. Nothing is written before the first entry.
  static std::expected<std::unique_ptr<ZipWriter>, std::string> Open(ByteSink& sink);
  // A writer that was not closed leaves the archive cut short: no central directory is written.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts a regular file entry named `name` (UTF-8, "/" between segments), ending the previous
  // one. Its size is not known in advance.
  std::expected<void, std::string> AddFile(std::string_view name);
  // Appends bytes to the current entry.
  std::expected<void, std::string> Write(std::string_view bytes);
  // Ends the last entry and writes the central directory. The writer is spent afterwards.
  std::expected<void, std::string> Close();

  // Only Open can make the state (it is defined with the library).
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::archive
