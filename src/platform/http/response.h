// One HTTP response as handlers build it: status, headers and a body that is text, a list of
// byte ranges of open files (sent with sendfile where the connection allows), a stream written
// by a producer with back-pressure, or a hand-over of the connection to another protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/http/headers.h"

namespace platform::http {

// An open file descriptor, closed when the last body part that uses it is gone.
class FileHandle {
 public:
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

using FilePtr = std::shared_ptr<const FileHandle>;

// A run of bytes of an open file.
struct FileRange {
  FilePtr file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A body made of pieces sent in order (multipart range answers mix text and file ranges).
using BodyPart = std::variant<std::string, FileRange>;

class Response;

// The sink of a streamed body. Write blocks while the connection is behind, so a producer never
// runs far ahead of the client, and returns false once the client is gone: stop then.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual bool Write(std::string_view bytes) = 0;
  // Ends the body as failed: a 500 answer when nothing went out yet, else the connection is
  // cut so that the client cannot take the truncated body for a whole one. Writes after it
  // return false.
  virtual void Abort() = 0;
  // Ends the body as failed with `answer` sent in its place when nothing went out yet (what was
  // written and not yet sent is dropped), else as Abort.
  virtual void Fail(Response answer) = 0;
};

// Runs on the request's worker after the handler returned; the status and headers go out with
// the first bytes it writes (or as an empty answer when it writes none). Without a Content-Type
// header the type is sniffed from the first bytes.
using StreamProducer = std::move_only_function<void(BodyWriter&)>;

// The socket and the request as the connection read them, for a protocol that takes the
// connection over after the handler (websockets). The connection code derives the concrete
// type; the hand-over function runs on the connection's I/O executor.
class TakenConnection {
 public:
  virtual ~TakenConnection() = default;
};
using TakeOverFn = std::move_only_function<void(std::unique_ptr<TakenConnection>)>;

// A Set-Cookie line. Name must be a token, else the cookie is not sent; invalid bytes of the
// value and path are dropped.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::optional<std::int64_t> Expires;  // seconds since the epoch
  std::optional<std::int64_t> MaxAge;   // seconds; 0 or less sends "Max-Age=0"
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;  // "", "Lax", "Strict" or "None"
};

// The Set-Cookie value of a cookie; empty when the name is not a valid token.
std::string FormatCookie(const Cookie& c);

class Response {
 public:
  enum class BodyKind { None, Text, Parts, Stream, TakeOver };

  Response() = default;  // 200, no header, no body
  explicit Response(int status) : status_(status) {}

  int Status() const { return status_; }
  void SetStatus(int status) { status_ = status; }

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  void SetCookie(const Cookie& c);

  // Each setter replaces whatever body was there.
  void SetBody(std::string bytes) { body_ = std::move(bytes); }
  void SetParts(std::vector<BodyPart> parts) { body_ = std::move(parts); }
  // `startsWith`: the bytes the stream is known to begin with, from which a HEAD, which never
  // runs the producer, takes the Content-Type its GET gets from the first bytes written.
  void SetStream(StreamProducer producer, std::string startsWith = {}) {
    body_ = std::move(producer);
    streamStart_ = std::move(startsWith);
  }
  const std::string& StreamStart() const { return streamStart_; }
  void TakeOver(TakeOverFn fn) { body_ = std::move(fn); }
  void ClearBody() { body_ = std::monostate{}; }

  BodyKind Kind() const { return static_cast<BodyKind>(body_.index()); }
  // The text body; empty for every other kind.
  std::string_view Text() const;
  const std::vector<BodyPart>& Parts() const;
  // Moves the producer or hand-over function out (the connection code runs it once).
  std::string ReleaseText();
  std::vector<BodyPart> ReleaseParts();
  StreamProducer ReleaseStream();
  TakeOverFn ReleaseTakeOver();

  // The plain-text error form: the status, "Content-Type: text/plain; charset=utf-8",
  // "X-Content-Type-Options: nosniff" and the message followed by one newline.
  static Response Error(int status, std::string_view message);
  // A redirect to the location (kept as given, CR and LF removed).
  static Response Redirect(int status, std::string_view location);

 private:
  int status_ = 200;
  Headers headers_;
  std::variant<std::monostate, std::string, std::vector<BodyPart>, StreamProducer, TakeOverFn>
      body_;
  std::string streamStart_;
};

}  // namespace platform::http
