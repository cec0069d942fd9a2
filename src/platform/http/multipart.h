// Our multipart/form-data reader. It is fed the body in pieces of any size, so a streaming body
// can drive it as well as one held in memory. Text fields stay in memory; file parts stay in
// memory until a limit over all of them is reached, and each part that would pass it goes whole
// to a temporary file, removed when the form is destroyed, or to the open file the request chose
// for it (FormFileTarget).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/fd.h"
#include "platform/http/request.h"

namespace platform::http {

struct MultipartLimits {
  // Bytes of file parts held in memory over the whole form. A part that would take the total
  // past it is written to a temporary file instead, with what it had in memory.
  std::uint64_t MemoryLimit = 32ull << 20;
  // Bytes of text fields and part headers held in memory; a form with more is refused.
  std::uint64_t ValueLimit = 10ull << 20;
  // Parts of any kind, those without a field name included.
  std::size_t MaxParts = 1000;
  // One part's header block, its closing blank line included.
  std::size_t MaxHeaderBytes = 16 << 10;
  // Where file parts spill; empty means the system's temporary directory.
  std::filesystem::path TempDir;
};

// The name of every spooled form file starts with this (platform::fs::SpoolPrefix adds the
// writer), so that what a dead request left can be found and removed.
inline constexpr std::string_view kFormSpoolBase = "ovform-";

// A temporary file made with mkstemp: closed and removed when it goes out of scope, unless it
// was released after being renamed into place.
class SpoolFile {
 public:
  static std::expected<SpoolFile, std::string> Create(const std::filesystem::path& dir,
                                                      std::string_view prefix);
  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  const std::filesystem::path& Path() const { return path_; }
  // The descriptor open for writing, -1 after CloseWrite.
  int Fd() const { return fd_.get(); }
  std::expected<void, std::string> Write(std::string_view bytes);
  // Closes the descriptor once writing is over; the file stays until destruction.
  std::expected<void, std::string> CloseWrite();
  // Forgets the file without removing it (it has been renamed elsewhere).
  void Release();

 private:
  SpoolFile(platform::fs::UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  void reset();

  platform::fs::UniqueFd fd_;
  std::filesystem::path path_;
};

namespace detail {
// The bytes of one file part held in memory. Past a small size they move to an anonymous mapping
// that reserves the room the memory limit leaves the part, so growing never copies, shrunk to
// fit when the part ends and unmapped when it goes. A streamed form is fed from several threads
// in turn: from the allocator, such buffers would stay in its per-thread arenas long after the
// form is gone.
class PartBuffer {
 public:
  PartBuffer() = default;
  PartBuffer(PartBuffer&& other) noexcept;
  PartBuffer& operator=(PartBuffer&& other) noexcept;
  PartBuffer(const PartBuffer&) = delete;
  PartBuffer& operator=(const PartBuffer&) = delete;
  ~PartBuffer();

  std::string_view View() const;
  std::size_t Size() const { return map_ != nullptr ? size_ : small_.size(); }
  // Appends the bytes; room is the most the part may hold in all, reserved on the first move
  // to a mapping.
  std::expected<void, std::string> Append(std::string_view bytes, std::uint64_t room);
  // Gives back what the mapping reserved past the bytes held, once the part is complete.
  void Fit();
  void Clear();

 private:
  std::string small_;
  char* map_ = nullptr;
  std::size_t size_ = 0;    // bytes held in the mapping
  std::size_t mapped_ = 0;  // its length
};
}  // namespace detail

// An open file that a file part is written into as it arrives, in place of a temporary file
// (Request::SetFileTargets chooses it). Its owner decides what the bytes are: the parser only
// writes them to Fd from its offset. Dropped without Accept (the form refused, the body cut
// off, the handler's refusal) it undoes the write.
class FormFileTarget {
 public:
  FormFileTarget() = default;
  FormFileTarget(const FormFileTarget&) = delete;
  FormFileTarget& operator=(const FormFileTarget&) = delete;
  virtual ~FormFileTarget() = default;

  virtual int Fd() const = 0;
  // Keeps what was written: the handler took the part.
  virtual std::expected<void, std::string> Accept() = 0;
  // The most bytes the target takes: past it nothing more is written (the part reads over the
  // rest and fails when accepted), so that a part cannot fill what its owner has no room for.
  virtual std::uint64_t Room() const { return std::numeric_limits<std::uint64_t>::max(); }
};

// Reads one file part from its start, from memory or from its temporary file. A reader of an
// in-memory part refers to the form's bytes: the form must outlive it.
class FormFileReader {
 public:
  FormFileReader(FormFileReader&& other) noexcept = default;
  FormFileReader& operator=(FormFileReader&& other) noexcept = default;
  FormFileReader(const FormFileReader&) = delete;
  FormFileReader& operator=(const FormFileReader&) = delete;
  ~FormFileReader() = default;

  // Reads up to n bytes into buf: the count read, 0 at the end, or the error's text.
  std::expected<std::size_t, std::string> Read(char* buf, std::size_t n);
  // The open temporary file at the reader's offset, -1 for a part in memory: lets a copy stay
  // inside the kernel (copy_file_range, sendfile).
  int Fd() const { return fd_.get(); }

 private:
  friend class FormFile;
  explicit FormFileReader(std::string_view bytes) : bytes_(bytes) {}
  explicit FormFileReader(platform::fs::UniqueFd fd) : fd_(std::move(fd)) {}

  std::string_view bytes_;
  platform::fs::UniqueFd fd_;
};

// A part whose Content-Disposition carries a non-empty filename.
class FormFile {
 public:
  FormFile(std::string name, std::string filename,
           std::vector<std::pair<std::string, std::string>> headers);
  FormFile(FormFile&&) noexcept = default;
  FormFile& operator=(FormFile&&) noexcept = default;
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;
  ~FormFile() = default;

  // The field name.
  const std::string& Name() const { return name_; }
  // The file name the client sent, without any directory part (browsers on some systems send
  // a whole path). Never a safe path by itself.
  const std::string& Filename() const { return filename_; }
  // The part's Content-Type as sent, empty when it had none.
  std::string_view ContentType() const { return Header("Content-Type"); }
  // The first value of one of the part's headers (names compare without case), empty if absent.
  std::string_view Header(std::string_view name) const;
  std::uint64_t Size() const { return size_; }

  bool InMemory() const { return !moved_ && !spool_ && !target_; }
  // Whether the part's bytes went to the target the request chose (they are not here), and
  // the text of a failed write to it: the part's bytes were read to its end but not all kept.
  bool WrittenToTarget() const { return target_ != nullptr; }
  const std::string& TargetError() const { return targetError_; }
  // Keeps what went to the target; nothing to do for a part held here.
  std::expected<void, std::string> Accept();
  // The bytes of a part held in memory; empty for a spooled or moved part.
  std::string_view Bytes() const { return bytes_.View(); }
  // The temporary file of a spooled part; empty for a part in memory or moved away.
  std::filesystem::path SpoolPath() const;
  // Whether MoveTo has taken the bytes away.
  bool Moved() const { return moved_; }

  // A reader over the part from its first byte.
  std::expected<FormFileReader, std::string> Open() const;
  // Puts the part's bytes at dest, replacing what is there: the temporary file is renamed (or
  // copied when dest is on another file system), a part in memory is written out. dest shows the
  // old content or the complete new one, never a mix, and has owner-only permissions. The part
  // can not be read afterwards, so readers opened before must be done with it.
  std::expected<void, std::string> MoveTo(const std::filesystem::path& dest);

 private:
  friend class MultipartParser;
  friend class StreamedForm;

  std::string name_;
  std::string filename_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::uint64_t size_ = 0;
  detail::PartBuffer bytes_;
  std::optional<SpoolFile> spool_;
  std::unique_ptr<FormFileTarget> target_;
  std::string targetError_;
  bool moved_ = false;
};

// The fields of a parsed form, in the order the body sent them.
class MultipartForm {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first text value of the name, empty when there is none.
  std::string_view Value(std::string_view name) const;
  bool HasValue(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<Field>& AllValues() const { return values_; }

  // The first file part of the name, nullptr when there is none.
  const FormFile* File(std::string_view name) const;
  FormFile* File(std::string_view name);
  std::vector<const FormFile*> Files(std::string_view name) const;
  const std::vector<FormFile>& AllFiles() const { return files_; }

  // Bytes of file parts held in memory now.
  std::uint64_t FileMemoryBytes() const;

 private:
  friend class MultipartParser;
  friend class StreamedForm;

  std::vector<Field> values_;
  std::vector<FormFile> files_;
};

// What a parser has held, for the callers and tests that watch its memory.
struct MultipartUsage {
  std::uint64_t FileMemoryBytes = 0;      // file part bytes in memory now
  std::uint64_t PeakFileMemoryBytes = 0;  // the most of them at any time
  std::uint64_t PeakBufferBytes = 0;      // the parser's own buffer at its largest
  std::uint64_t SpooledBytes = 0;         // bytes written to temporary files
  // What the limits other than memory are measured against, so a form parsed with roomy limits
  // can be held to stricter ones later (StreamedForm::Take).
  std::size_t Parts = 0;               // parts of any kind
  std::uint64_t TextBytes = 0;         // header blocks and text values
  std::size_t LargestHeaderBlock = 0;  // with its closing blank line
};

namespace detail {
// What follows a boundary in the body, as the parser reads it.
struct DelimiterTail {
  enum class Kind { NeedMore, NextPart, Close, NotDelimiter, Malformed } kind;
  std::size_t length = 0;  // bytes after the boundary that belong to the delimiter line
};
}  // namespace detail

// The incremental parser: Feed the body in pieces, then Finish. After an error every later call
// returns the same error, and the temporary files written so far are already gone.
class MultipartParser {
 public:
  // The boundary as the Content-Type names it, without the leading dashes.
  explicit MultipartParser(std::string_view boundary, MultipartLimits limits = {});
  // A parser for a request whose Content-Type is multipart/form-data with a boundary.
  static std::expected<MultipartParser, std::string> ForContentType(std::string_view contentType,
                                                                    MultipartLimits limits = {});

  // Where file parts that outgrow the memory limit go instead of a temporary file, and the
  // lookup the chooser needs first (see FileTargetLookup).
  void SetFileTargets(FileTargetChooser choose, FileTargetLookup lookup = {}) {
    chooseTarget_ = std::move(choose);
    lookup_ = std::move(lookup);
  }

  // Parses the bytes. Where a file part's target waits for its lookup, it stops (Paused): the
  // caller runs TakeLookup's work, then feeds the last Unfed bytes of this call again (an empty
  // Feed when there are none), and the parser takes up where it stopped.
  std::expected<void, std::string> Feed(std::string_view bytes);
  bool Paused() const { return paused_; }
  std::size_t Unfed() const { return unfed_; }
  std::function<void()> TakeLookup() { return std::exchange(pausedFor_, {}); }
  // Ends the body: the form, or an error when the closing delimiter never came.
  std::expected<MultipartForm, std::string> Finish();
  const MultipartUsage& Usage() const { return usage_; }

 private:
  enum class State { Preamble, Headers, Content, Epilogue, Finished, Failed };
  enum class PartKind { Skipped, Value, File };
  struct Step {
    std::size_t used = 0;
    bool needMore = false;
  };

  std::size_t run(std::string_view buf);
  Step step(std::string_view buf);
  Step preamble(std::string_view buf);
  Step headers(std::string_view buf);
  Step content(std::string_view buf);
  std::optional<Step> endAtDelimiter(std::string_view buf, std::size_t at, std::size_t length,
                                     detail::DelimiterTail tail);
  void startPart(std::string_view block);
  void emit(std::string_view bytes);
  void appendFile(FormFile& file, std::string_view bytes);
  void spill(FormFile& file);
  bool awaitsLookup(const FormFile& file);
  bool toTarget(FormFile& file);
  void writeTarget(FormFile& file, std::string_view bytes);
  void endPart();
  void fail(std::string text);
  void trackBuffer();

  std::string dashBoundary_;   // "--" + boundary
  std::string delimiter_;      // CRLF + "--" + boundary
  std::string lineDelimiter_;  // LF + "--" + boundary: a preamble line may end in a bare LF
  MultipartLimits limits_;
  FileTargetChooser chooseTarget_;
  FileTargetLookup lookup_;
  std::size_t lookedUp_ = 0;  // file parts whose lookup was asked for
  std::function<void()> pausedFor_;
  bool paused_ = false;
  std::size_t unfed_ = 0;  // bytes of the last Feed not parsed, when it paused
  State state_ = State::Preamble;
  bool lineStart_ = true;   // the next preamble byte starts a line
  bool partStart_ = false;  // nothing of the current part's content has been read yet
  std::string pending_;
  std::size_t headerScanFrom_ = 0;
  std::string error_;
  MultipartForm form_;
  PartKind part_ = PartKind::Skipped;
  MultipartUsage usage_;
};

// A multipart body that the connection parsed while it arrived, so that the body was never held
// whole: the form or the parser's error, and what the parser measured. The request owns it, so
// its temporary files go with the request even when no handler takes the form.
//
// The connection parses with the roomiest limits any handler uses (the upload's); Take holds the
// form to the caller's own: more parts, text or header bytes than they allow is their error, and
// file parts beyond their memory limit move to temporary files (in the caller's TempDir, else the
// connection's; parts the connection spooled stay where they are). Limits roomier than the
// connection's cannot bring back what it refused.
class StreamedForm {
 public:
  StreamedForm(std::expected<MultipartForm, std::string> result, MultipartUsage usage,
               MultipartLimits limits);

  // The form, once; later calls answer "multipart form already taken".
  std::expected<MultipartForm, std::string> Take(const MultipartLimits& limits);
  // What the parser held while the body arrived.
  const MultipartUsage& Usage() const { return usage_; }
  // The limits the connection parsed with.
  const MultipartLimits& Limits() const { return limits_; }

 private:
  std::expected<void, std::string> holdToMemory(MultipartForm& form,
                                                const MultipartLimits& limits) const;

  std::mutex mutex_;
  std::optional<std::expected<MultipartForm, std::string>> result_;
  MultipartUsage usage_;
  MultipartLimits limits_;
};

// The boundary of a multipart/form-data Content-Type (quoted or not, 1 to 70 characters).
std::expected<std::string, std::string> MultipartBoundary(std::string_view contentType);

// Parses a whole body at once.
std::expected<MultipartForm, std::string> ParseMultipartForm(std::string_view contentType,
                                                             std::string_view body,
                                                             const MultipartLimits& limits = {});

// The request's body as a multipart form: the form the connection parsed as the body arrived
// (held to these limits, see StreamedForm), or else the body in memory parsed block by block.
inline std::expected<MultipartForm, std::string> ParseMultipartForm(
    const Request& r, const MultipartLimits& limits = {}) {
  if (StreamedForm* streamed = r.Body().Form()) {
    return streamed->Take(limits);
  }
  auto parser = MultipartParser::ForContentType(r.Header("Content-Type"), limits);
  if (!parser) {
    return std::unexpected(parser.error());
  }
  std::string block(256 * 1024, '\0');
  for (std::uint64_t offset = 0;;) {
    const std::size_t n = r.Body().ReadAt(offset, block);
    if (n == 0) {
      break;
    }
    offset += n;
    if (auto fed = parser->Feed(std::string_view(block.data(), n)); !fed) {
      return std::unexpected(fed.error());
    }
  }
  return parser->Finish();
}

// A form value the way the upload routes read it: a query parameter of that name when the URL
// carries one, else the text field of the body.
inline std::string FormValue(const Request& r, const MultipartForm& form, std::string_view name) {
  if (r.HasQuery(name)) {
    return r.Query(name);
  }
  return std::string(form.Value(name));
}

}  // namespace platform::http
