// Writing answers: whole ones with their header, multipart parts and file ranges (large ones
// with sendfile on plain sockets), chunked streams that a producer writes on a stream worker,
// and the drain after an answer that left the body unread. Every write is armed with the write
// time-out, so a client that does not read loses its connection.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/http/detail/session.h"
#include "platform/http/http_date.h"
#include "platform/http/sniff.h"
#include "platform/memory/large_buffers.h"

namespace platform::http::detail {

namespace {

bool bodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string_view reasonPhrase(int status) {
  const auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) {
    return "";
  }
  return bhttp::obsolete_reason(s);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

std::string hexSize(std::size_t n) {
  std::array<char, 20> buf{};
  const auto len = std::snprintf(buf.data(), buf.size(), "%zx", n);
  return std::string(buf.data(), static_cast<std::size_t>(len));
}

int validStatus(int status) { return (status < 100 || status > 999) ? 500 : status; }

void sniffIfUntyped(Response& res, std::string_view firstBytes) {
  if (!firstBytes.empty() && !res.Header().Has("Content-Type") && !bodyForbidden(res.Status())) {
    res.Header().Set("Content-Type", DetectContentType(firstBytes));
  }
}

std::optional<std::string> readParts(const std::vector<BodyPart>& parts, std::uint64_t length) {
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  for (const auto& p : parts) {
    if (const auto* text = std::get_if<std::string>(&p)) {
      out += *text;
      continue;
    }
    const auto& range = std::get<FileRange>(p);
    const auto start = out.size();
    out.resize(start + static_cast<std::size_t>(range.length));
    std::size_t done = 0;
    while (done < range.length) {
      const auto n = ::pread(range.file->Fd(), out.data() + start + done,
                             static_cast<std::size_t>(range.length) - done,
                             static_cast<off_t>(range.offset + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return std::nullopt;  // unreadable, or shorter than it was a moment ago
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return out;
}
// Writes what a non-blocking send takes of the two pieces at once; the bytes written (none
// when the socket is full or failed: the asynchronous write after it meets the failure again).
std::size_t sendNow(int fd, std::string_view first, std::string_view second) {
  std::array<iovec, 2> iov{iovec{const_cast<char*>(first.data()), first.size()},
                           iovec{const_cast<char*>(second.data()), second.size()}};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = second.empty() ? 1 : 2;
  ssize_t n = 0;
  do {
    n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}
}  // namespace

// Worker side of a streamed body: the producer writes through this, one chunk in flight.
template <class Stream>
class Session<Stream>::ChunkSink final : public BodyWriter {
 public:
  ChunkSink(std::shared_ptr<Session> s, Response head)
      : session_(std::move(s)), head_(std::move(head)), gate_(std::make_shared<StreamGate>()) {}
  ~ChunkSink() override { platform::memory::GiveLargeBuffer(std::move(buf_)); }
  ChunkSink(const ChunkSink&) = delete;
  ChunkSink& operator=(const ChunkSink&) = delete;

  bool Write(std::string_view bytes) override {
    if (failed_) {
      return false;
    }
    // Empty and small at the start, or while the last chunk's room is still being written.
    if (buf_.capacity() < kStreamChunk) buf_ = platform::memory::TakeLargeBuffer(kChunkRoom);
    buf_.append(bytes);
    if (buf_.size() >= kStreamChunk) {
      return flush(false);
    }
    return true;
  }

  // After the producer: a body that never filled a chunk goes out with a Content-Length.
  void Finish() {
    if (failed_) {
      return;
    }
    if (!started_) {
      head_.SetBody(std::move(buf_));
      net::post(session_->stream_.get_executor(),
                [s = session_, res = std::move(head_)]() mutable { s->write(std::move(res)); });
      return;
    }
    flush(true);
  }

  // The producer failed: an error answer when nothing went out yet, else the connection is
  // cut so the client cannot take the truncated body for a whole one.
  void Abort() override {
    if (failed_) {
      return;
    }
    failed_ = true;
    if (!started_) {
      net::post(session_->stream_.get_executor(),
                [s = session_] { s->write(Response::Error(500, "Internal Server Error")); });
      return;
    }
    net::post(session_->stream_.get_executor(), [s = session_] { s->closeNow(); });
  }

  void Fail(Response answer) override {
    if (failed_ || started_) {
      return Abort();
    }
    failed_ = true;
    buf_.clear();
    net::post(session_->stream_.get_executor(),
              [s = session_, res = std::move(answer)]() mutable { s->write(std::move(res)); });
  }

 private:
  bool flush(bool last) {
    std::string next;
    {
      std::unique_lock lock(gate_->mutex);
      while (gate_->busy && !gate_->failed && !session_->shared_.stopping) {
        gate_->done.wait_for(lock, std::chrono::milliseconds(200));
      }
      if (gate_->failed || session_->shared_.stopping) {
        failed_ = true;
        return false;
      }
      gate_->busy = true;
      next = std::move(gate_->spare);
    }
    std::optional<Response> head;
    if (!started_) {
      head.emplace(std::move(head_));
      started_ = true;
    }
    net::post(session_->stream_.get_executor(),
              [s = session_, gate = gate_, data = std::move(buf_), last,
               head = std::move(head)]() mutable {
                s->writeChunk(std::move(gate), std::move(data), last, std::move(head));
              });
    buf_ = std::move(next);
    buf_.clear();
    return true;
  }

  std::shared_ptr<Session> session_;
  Response head_;
  std::shared_ptr<StreamGate> gate_;
  std::string buf_;
  bool started_ = false;
  bool failed_ = false;
};

template <class Stream>
bool Session<Stream>::streamed(const Response& res) const {
  return res.Kind() == Response::BodyKind::Stream && !head_;
}

// The producer waits on the client's socket: never on a request worker or the I/O thread.
template <class Stream>
void Session<Stream>::stream(Response res) {
  shared_.streams.Submit([self = this->shared_from_this(), r = std::move(res)]() mutable {
    self->runStream(std::move(r));
  });
}

// On a stream worker: the producer runs here and blocks while its chunks wait for the
// socket, each write armed with the write time-out.
template <class Stream>
void Session<Stream>::runStream(Response res) {
  auto producer = res.ReleaseStream();
  ChunkSink sink(this->shared_from_this(), std::move(res));
  try {
    producer(sink);
    sink.Finish();
    return;
  } catch (const std::exception& e) {
    shared_.options.onError(std::string("http: streamed body failed: ") + e.what());
  } catch (...) {
    shared_.options.onError("http: streamed body failed");
  }
  sink.Abort();
}

template <class Stream>
void Session<Stream>::answerAndClose(int status, std::string_view text) {
  keepAlive_ = false;
  bodyUnread_ = true;
  head_ = false;
  write(Response::Error(status, text));
}

// The status line and header block of an answer, framed by us: the answer's own
// Content-Length, Transfer-Encoding and Connection fields go (a "Connection: close" among them
// ends the connection after it); the other fields keep their order, and after them come Date
// and the headers every answer carries when the answer has none of its own, then our framing.
// Written in one pass, without touching the answer's fields.
template <class Stream>
std::string Session<Stream>::frame(const Response& res, std::optional<std::uint64_t> length,
                                   bool chunked) {
  const auto& fields = res.Header().Fields();
  // In the room of the last answer's header, written by now: a kept-alive connection frames
  // every answer without an allocation.
  std::string out = std::move(out_);
  out.clear();
  out.reserve(256 + fields.size() * 48);
  out += "HTTP/1.1 ";
  out += std::to_string(res.Status());
  out += ' ';
  out += reasonPhrase(res.Status());
  out += "\r\n";
  bool sawConnection = false;
  bool hasDate = false;
  bool hasNosniff = false;
  bool hasFrameOptions = false;
  for (const auto& [name, value] : fields) {
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualsIgnoreCase(name, "Connection")) {
      if (!sawConnection && beast::iequals(value, "close")) {
        keepAlive_ = false;
      }
      sawConnection = true;
      continue;
    }
    hasDate = hasDate || EqualsIgnoreCase(name, "Date");
    hasNosniff = hasNosniff || EqualsIgnoreCase(name, "X-Content-Type-Options");
    hasFrameOptions = hasFrameOptions || EqualsIgnoreCase(name, "X-Frame-Options");
    appendField(out, name, value);
  }
  if (!hasDate) {
    appendField(out, "Date", CurrentHttpDate());
  }
  // Every answer, whatever route wrote it: no content sniffing, no framing by other sites.
  if (!hasNosniff) {
    appendField(out, "X-Content-Type-Options", "nosniff");
  }
  if (!hasFrameOptions) {
    appendField(out, "X-Frame-Options", "DENY");
  }
  if (length && !bodyForbidden(res.Status())) {
    appendField(out, "Content-Length", std::to_string(*length));
  }
  if (chunked) {
    appendField(out, "Transfer-Encoding", "chunked");
  }
  if (shared_.draining.load(std::memory_order_relaxed)) {
    keepAlive_ = false;  // the server is stopping: this answer is the connection's last
  }
  if (!keepAlive_) {
    appendField(out, "Connection", "close");
  } else if (version_ == 10) {
    appendField(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  return out;
}

template <class Stream>
void Session<Stream>::write(Response res) {
  res.SetStatus(validStatus(res.Status()));
  switch (res.Kind()) {
    case Response::BodyKind::TakeOver:
      return takeOver(res.ReleaseTakeOver());
    case Response::BodyKind::Stream:  // HEAD: the producer is not run
      sniffIfUntyped(res, res.StreamStart());
      return writeWhole(frame(res, std::nullopt, false), {});
    case Response::BodyKind::Parts: {
      auto parts = res.ReleaseParts();
      std::uint64_t length = 0;
      for (const auto& p : parts) {
        length += std::holds_alternative<std::string>(p) ? std::get<std::string>(p).size()
                                                         : std::get<FileRange>(p).length;
      }
      std::string head = frame(res, length, false);
      if (head_ || bodyForbidden(res.Status())) {
        return writeWhole(std::move(head), {});
      }
      if (length <= kInlineBody) {
        // Small files cost fewer syscalls and packets read and sent with the header at once.
        auto body = readParts(parts, length);
        if (!body) {
          return closeNow();
        }
        return writeWhole(std::move(head), std::move(*body));
      }
      parts_ = std::move(parts);
      return writeHeaderThenParts(std::move(head));
    }
    case Response::BodyKind::Text:
    case Response::BodyKind::None: {
      std::string body = res.ReleaseText();
      sniffIfUntyped(res, body);
      std::string head = frame(res, body.size(), false);
      if (head_ || bodyForbidden(res.Status())) {
        body.clear();
      }
      return writeWhole(std::move(head), std::move(body));
    }
  }
}

template <class Stream>
void Session<Stream>::writeWhole(std::string head, std::string body) {
  out_ = std::move(head);
  body_ = std::move(body);
  std::size_t sent = 0;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    // A small answer nearly always fits the socket's buffer: written here at once, it needs no
    // write operation, time-out or trip through the loop. A connection with more requests
    // already read goes on from the loop, so that a burst of them cannot nest calls.
    sent = sendNow(socket().native_handle(), out_, body_);
    if (sent == out_.size() + body_.size()) {
      if (buffer_.size() == 0) {
        return finish();
      }
      return net::post(stream_.get_executor(),
                       [self = this->shared_from_this()] { self->finish(); });
    }
  }
  const std::size_t headSent = std::min(sent, out_.size());
  const std::array<net::const_buffer, 2> bufs{net::buffer(out_) + headSent,
                                              net::buffer(body_) + (sent - headSent)};
  armWrite();
  net::async_write(stream_, bufs,
                   [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                     if (ec) {
                       return self->closeNow();
                     }
                     self->finish();
                   });
}

template <class Stream>
void Session<Stream>::writeHeaderThenParts(std::string head) {
  out_ = std::move(head);
  armWrite();
  net::async_write(stream_, net::buffer(out_),
                   [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                     if (ec) {
                       return self->closeNow();
                     }
                     self->sendPart(0);
                   });
}

template <class Stream>
void Session<Stream>::sendPart(std::size_t index) {
  if (index == parts_.size()) {
    parts_.clear();
    return finish();
  }
  if (const auto* text = std::get_if<std::string>(&parts_[index])) {
    armWrite();
    net::async_write(
        stream_, net::buffer(*text),
        [self = this->shared_from_this(), index](const beast::error_code& ec, std::size_t) {
          if (ec) {
            return self->closeNow();
          }
          self->sendPart(index + 1);
        });
    return;
  }
  const auto& range = std::get<FileRange>(parts_[index]);
  sendFile(index, range.offset, range.length);
}

template <class Stream>
void Session<Stream>::sendFile(std::size_t index, std::uint64_t offset, std::uint64_t left) {
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    sendFilePlain(index, offset, left);
  } else {
    sendFileTls(index, offset, left);
  }
}

// sendfile on the non-blocking socket; waits for writability when the socket is full and
// yields to other connections after each few MiB.
template <class Stream>
void Session<Stream>::sendFilePlain(std::size_t index, std::uint64_t offset, std::uint64_t left) {
  const int fd = std::get<FileRange>(parts_[index]).file->Fd();
  auto& sock = socket();
  beast::error_code ec;
  sock.native_non_blocking(true, ec);
  std::uint64_t sentThisTurn = 0;
  while (left > 0) {
    if (sentThisTurn >= kSendfileTurn) {
      net::post(stream_.get_executor(), [self = this->shared_from_this(), index, offset, left] {
        self->sendFilePlain(index, offset, left);
      });
      return;
    }
    auto off = static_cast<off_t>(offset);
    const auto n = ::sendfile(sock.native_handle(), fd, &off,
                              static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
    if (n > 0) {
      offset += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
      sentThisTurn += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket wait is not the stream's: its write time-out is a timer of our own.
      writeTimer_.expires_after(shared_.options.writeTimeout);
      writeTimer_.async_wait([self = this->shared_from_this()](const beast::error_code& e) {
        if (!e) {
          self->closeNow();
        }
      });
      sock.async_wait(tcp::socket::wait_write, [self = this->shared_from_this(), index, offset,
                                                left](const beast::error_code& e) {
        self->writeTimer_.cancel();
        if (e) {
          return self->closeNow();
        }
        self->sendFilePlain(index, offset, left);
      });
      return;
    }
    // A write error, or the file shrank under us: the promised length cannot be kept.
    return closeNow();
  }
  sendPart(index + 1);
}

// On the strand: one piece of a streamed body, with the status and headers before the first.
template <class Stream>
void Session<Stream>::writeChunk(std::shared_ptr<StreamGate> gate, std::string data, bool last,
                                 std::optional<Response> head) {
  const bool chunked = version_ >= 11;
  auto pending = std::make_shared<std::array<std::string, 3>>();
  auto& [prefix, payload, suffix] = *pending;
  if (head) {
    head->SetStatus(validStatus(head->Status()));
    if (!chunked) {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
    sniffIfUntyped(*head, data);
    prefix = frame(*head, std::nullopt, chunked);
  }
  if (chunked && !data.empty()) {
    prefix += hexSize(data.size()) + "\r\n";
    suffix = "\r\n";
  }
  if (chunked && last) {
    suffix += "0\r\n\r\n";
  }
  payload = std::move(data);
  const std::array<net::const_buffer, 3> bufs{net::buffer(prefix), net::buffer(payload),
                                              net::buffer(suffix)};
  armWrite();
  net::async_write(stream_, bufs,
                   [self = this->shared_from_this(), gate = std::move(gate), last, pending](
                       const beast::error_code& ec, std::size_t) {
                     {
                       const std::lock_guard lock(gate->mutex);
                       gate->busy = false;
                       gate->failed = gate->failed || static_cast<bool>(ec);
                       if (!last) gate->spare = std::move((*pending)[1]);
                     }
                     gate->done.notify_all();
                     if (last) platform::memory::GiveLargeBuffer(std::move((*pending)[1]));
                     if (ec) {
                       return self->closeNow();
                     }
                     if (last) {
                       self->finish();
                     }
                   });
}

template <class Stream>
void Session<Stream>::takeOver(TakeOverFn fn) {
  if (!fn) {
    return closeNow();
  }
  lowest().expires_never();  // the websocket keeps time itself
  inFlight_.Release();
  // The connection's place under the caps, and its count among the taken-over connections a
  // graceful stop waits for, end together with the connection.
  struct TakenTicket {
    std::shared_ptr<void> place;
    CountMark taken;
  };
  auto ticket = std::make_shared<TakenTicket>(
      TakenTicket{std::move(ticket_), CountMark(shared_.takenOver)});
  fn(std::make_unique<TakenConnectionImpl<Stream>>(std::move(stream_), std::move(buffer_),
                                                   std::move(header_), std::move(ticket),
                                                   shared_.options.onError));
}

// After a complete response: the next request, or the end of the connection.
template <class Stream>
void Session<Stream>::finish() {
  out_.clear();
  // A large answer's room is not kept by the connection, which would hold it while it waits
  // for the next request, but handed on to the next large answer. Small room stays here.
  if (body_.capacity() > kBodyReadRoom) {
    platform::memory::GiveLargeBuffer(std::move(body_));
    body_ = std::string();
  } else {
    body_.clear();
  }
  ++served_;
  inFlight_.Release();
  if (keepAlive_ && !shared_.stopping && !shared_.draining.load(std::memory_order_relaxed)) {
    return doRead();
  }
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    lowest().expires_after(kLingerTime);
    stream_.async_shutdown(
        [self = this->shared_from_this()](const beast::error_code&) { self->closeNow(); });
  } else {
    beast::error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    if (bodyUnread_ && !shared_.stopping) {
      lowest().expires_after(kLingerTime);
      return drain(0);
    }
    closeNow();
  }
}

// Reads and drops what the client still sends for a short while: closing with unread bytes
// would reset the connection and could take our answer with it.
template <class Stream>
void Session<Stream>::drain(std::size_t drained) {
  if (drained >= kLingerBytes) {
    return closeNow();
  }
  buffer_.clear();
  lowest().async_read_some(
      buffer_.prepare(kBodyReadRoom),
      [self = this->shared_from_this(), drained](const beast::error_code& ec, std::size_t n) {
        if (ec) {
          return self->closeNow();
        }
        self->drain(drained + n);
      });
}

template <class Stream>
void Session<Stream>::closeNow() {
  headerWait_.Leave();  // closed already: no room to make by closing it
  beast::error_code ec;
  socket().close(ec);
}

// Defined here, so instantiated here for both kinds of connection.
template bool Session<PlainStream>::streamed(const Response& res) const;
template void Session<PlainStream>::stream(Response res);
template void Session<PlainStream>::runStream(Response res);
template void Session<PlainStream>::answerAndClose(int status, std::string_view text);
template std::string Session<PlainStream>::frame(const Response& res,
                                                 std::optional<std::uint64_t> length, bool chunked);
template void Session<PlainStream>::write(Response res);
template void Session<PlainStream>::writeWhole(std::string head, std::string body);
template void Session<PlainStream>::writeHeaderThenParts(std::string head);
template void Session<PlainStream>::sendPart(std::size_t index);
template void Session<PlainStream>::sendFile(std::size_t index, std::uint64_t offset,
                                             std::uint64_t left);
template void Session<PlainStream>::sendFilePlain(std::size_t index, std::uint64_t offset,
                                                  std::uint64_t left);
template void Session<PlainStream>::writeChunk(std::shared_ptr<StreamGate> gate, std::string data,
                                               bool last, std::optional<Response> head);
template void Session<PlainStream>::takeOver(TakeOverFn fn);
template void Session<PlainStream>::finish();
template void Session<PlainStream>::drain(std::size_t drained);
template void Session<PlainStream>::closeNow();
template bool Session<TlsStream>::streamed(const Response& res) const;
template void Session<TlsStream>::stream(Response res);
template void Session<TlsStream>::runStream(Response res);
template void Session<TlsStream>::answerAndClose(int status, std::string_view text);
template std::string Session<TlsStream>::frame(const Response& res,
                                               std::optional<std::uint64_t> length, bool chunked);
template void Session<TlsStream>::write(Response res);
template void Session<TlsStream>::writeWhole(std::string head, std::string body);
template void Session<TlsStream>::writeHeaderThenParts(std::string head);
template void Session<TlsStream>::sendPart(std::size_t index);
template void Session<TlsStream>::sendFile(std::size_t index, std::uint64_t offset,
                                           std::uint64_t left);
template void Session<TlsStream>::sendFilePlain(std::size_t index, std::uint64_t offset,
                                                std::uint64_t left);
template void Session<TlsStream>::writeChunk(std::shared_ptr<StreamGate> gate, std::string data,
                                             bool last, std::optional<Response> head);
template void Session<TlsStream>::takeOver(TakeOverFn fn);
template void Session<TlsStream>::finish();
template void Session<TlsStream>::drain(std::size_t drained);
template void Session<TlsStream>::closeNow();

}  // namespace platform::http::detail
