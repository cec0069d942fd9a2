// Connections on Beast: sockets spread over single-threaded I/O contexts, one strand per socket,
// the request's header read first (so bad framing, a body over its route's limit, a form where
// the route takes none and "Expect: 100-continue" are answered before the body), then, for a
// form route, its middleware run on a worker, and only then its body: held in memory, or for a
// multipart form fed piece by piece to our parser on threads of its own, so that spooling to a
// slow disk stalls neither the other sockets of the I/O thread nor the handlers. The handler
// runs on the worker pool and the response goes back on the strand; a streamed answer is
// produced on a pool of its own. Every read and write is armed with its time-out, so a stalled
// client loses its connection. Large file ranges go out with sendfile on plain sockets.
#include "platform/http/http_server.h"

#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/http/detail/listener.h"
#include "platform/http/detail/taken_connection.h"
#include "platform/http/http_date.h"
#include "platform/http/slots.h"
#include "platform/http/sniff.h"
#include "platform/loop/loop.h"
#include "platform/memory/large_buffers.h"
#include "platform/worker_pool.h"

namespace platform::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr std::size_t kStreamChunk = 64 * 1024;    // a streamed body is sent in pieces of this
constexpr std::size_t kFileChunk = 64 * 1024;      // file reads when sendfile cannot be used
constexpr std::uint64_t kInlineBody = 32 * 1024;   // file bodies up to this go out with the header
constexpr std::uint64_t kSendfileTurn = 4u << 20;  // bytes per turn before other sockets run
// A streamed form's body is fed in pieces of this: each is one hop to a feeder thread and back,
// and with smaller pieces the hops, not the disk, set an upload's speed. Two pieces at most are
// held: one being fed while the next is read.
constexpr std::size_t kFormPiece = 1024 * 1024;
// Beast reads no more than the read buffer's spare room per call (at least 512 bytes): large
// bodies are read with this much room, then the buffer shrinks back.
constexpr std::size_t kBodyReadRoom = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The first read of a request: small, so an idle connection holds almost no buffer.
constexpr std::size_t kFirstRead = 512;
// After an answer that left the body unread, what is drained (and for how long) before the
// close, so that the client reads the answer instead of a reset.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);

// The cap on open connections: the option, else three quarters of the descriptor limit, so
// that files, database connections and the spare descriptor always find room.
std::size_t connectionCap(const ServerOptions& o) {
  if (o.maxConnections != 0) {
    return o.maxConnections;
  }
  rlimit rl{};
  std::uint64_t fds = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    fds = rl.rlim_cur;
  } else if (rl.rlim_cur == RLIM_INFINITY) {
    fds = 1u << 20;
  }
  return static_cast<std::size_t>(std::max<std::uint64_t>(fds * 3 / 4, 16));
}

ServerOptions withReporter(ServerOptions o) {
  if (!o.onError) {
    o.onError = WriteErrorLine;
  }
  return o;
}

// Two threads per core take requests as they come: under load one that finishes a request goes
// on to the next without sleeping, and waking a sleeping one costs about as much as a simple
// request. The rest join only while those are all stuck (handlers waiting on something slow).
platform::WorkerPool::Options requestPool(std::size_t threads) {
  const std::size_t cores = std::max<unsigned>(std::thread::hardware_concurrency(), 1);
  return {.threads = threads, .awake = std::min(std::max<std::size_t>(2 * cores, 4), threads)};
}

struct Shared {
  Shared(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(withReporter(std::move(o))),
        pool(requestPool(options.workers == 0 ? RequestWorkers() : options.workers)),
        feeders({.threads = std::max<std::size_t>(options.formWorkers, 1)}),
        streams({.threads = std::max<std::size_t>(options.streamWorkers, 1)}),
        connections(std::make_shared<SlotCounter>(
            std::max<std::size_t>(options.maxConnectionsPerAddress, 1), connectionCap(options))) {}
  Handler handler;
  ServerOptions options;
  platform::WorkerPool pool;
  platform::WorkerPool feeders;  // streamed forms: at most one piece of each connection at a time
  platform::WorkerPool streams;  // streamed answers, which wait on their client's socket
  std::shared_ptr<SlotCounter> connections;
  std::atomic<bool> stopping{false};
};

// The framing rules Beast leaves to us: HTTP/1.1 names exactly one Host, and a transfer coding
// is only ever a single final "chunked" (anything else would leave the body to be read as the
// next request, which a proxy in front may see otherwise).
bool framingOk(const bhttp::request_header<>& msg) {
  const auto hosts = msg.count(bhttp::field::host);
  if (hosts > 1 || (msg.version() >= 11 && hosts == 0)) {
    return false;
  }
  std::size_t codings = 0;
  const auto lines = msg.equal_range(bhttp::field::transfer_encoding);
  for (auto f = lines.first; f != lines.second; ++f) {
    std::string_view rest(f->value().data(), f->value().size());
    while (true) {
      const auto comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (!coding.empty()) {
        if (++codings > 1 || !beast::iequals(coding, "chunked")) {
          return false;
        }
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  return codings > 0 || msg.count(bhttp::field::transfer_encoding) == 0;
}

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

std::string headerBlock(int status, const Headers& h) {
  std::string out;
  out.reserve(160 + h.Fields().size() * 48);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
  for (const auto& [name, value] : h.Fields()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string hexSize(std::size_t n) {
  std::array<char, 20> buf{};
  const auto len = std::snprintf(buf.data(), buf.size(), "%zx", n);
  return std::string(buf.data(), static_cast<std::size_t>(len));
}

std::string addressText(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

bool isParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
}

// The first two segments of a path, for the log: the rest may hold a link or reset token.
std::string pathForLog(std::string_view path) {
  std::size_t end = 0;
  for (int segment = 0; segment < 2 && end != std::string_view::npos; ++segment) {
    end = path.find('/', end + 1);
  }
  if (end == std::string_view::npos) {
    return std::string(path);
  }
  return std::string(path.substr(0, end)) + "/...";
}

Response runHandler(const Handler& handler, Request& req, const ErrorReporter& onError) {
  const auto failed = [&req] {
    return "http: handler for " + std::string(req.Method()) + " " + pathForLog(req.Path()) +
           " failed";
  };
  try {
    return handler(req);
  } catch (const std::exception& e) {
    onError(failed() + ": " + e.what());
  } catch (...) {
    onError(failed());
  }
  return Response::Error(500, "Internal Server Error");
}

// The admission of a form route; a failure of it refuses the form.
std::optional<Response> runAdmit(const ServerOptions& options, Request& req) {
  const auto failed = [&req] {
    return "http: admission of " + std::string(req.Method()) + " " + pathForLog(req.Path()) +
           " failed";
  };
  try {
    return options.admit(req);
  } catch (const std::exception& e) {
    options.onError(failed() + ": " + e.what());
  } catch (...) {
    options.onError(failed());
  }
  return Response::Error(500, "Internal Server Error");
}

// Hand-over state of a streamed body: one chunk in flight at a time.
struct StreamGate {
  std::mutex mutex;
  std::condition_variable done;
  bool busy = false;
  bool failed = false;
};

using detail::TakenConnectionImpl;

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, Shared& shared, std::string remote, std::shared_ptr<void> ticket)
      : stream_(std::move(stream)),
        shared_(shared),
        remote_(std::move(remote)),
        ticket_(std::move(ticket)),
        writeTimer_(stream_.get_executor()) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      lowest().expires_after(shared_.options.headerTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](const beast::error_code& ec) {
                                if (ec) {
                                  return self->closeNow();
                                }
                                self->doRead();
                              });
    } else {
      net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->doRead(); });
    }
  }

  // Worker side of a streamed body: the producer writes through this, one chunk in flight.
  class ChunkSink final : public BodyWriter {
   public:
    ChunkSink(std::shared_ptr<Session> s, Response head)
        : session_(std::move(s)), head_(std::move(head)), gate_(std::make_shared<StreamGate>()) {}

    bool Write(std::string_view bytes) override {
      if (failed_) {
        return false;
      }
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

   private:
    bool flush(bool last) {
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

 private:
  auto& socket() { return beast::get_lowest_layer(stream_).socket(); }
  auto& lowest() { return beast::get_lowest_layer(stream_); }
  void armWrite() { lowest().expires_after(shared_.options.writeTimeout); }

  // Waits for the next request: the idle time-out between requests of a keep-alive connection,
  // the header time-out before the first.
  void doRead() {
    if (buffer_.size() > 0) {
      return readHeader();  // pipelined
    }
    lowest().expires_after(served_ == 0 ? shared_.options.headerTimeout
                                        : shared_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = this->shared_from_this()](const beast::error_code& ec,
                                                              std::size_t n) {
                              if (ec) {
                                return self->closeNow();
                              }
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    headParser_.emplace();
    // Which limit applies is known once the header names the route: onHeader checks it.
    headParser_->body_limit(boost::none);
    lowest().expires_after(shared_.options.headerTimeout);
    bhttp::async_read_header(stream_, buffer_, *headParser_,
                             [self = this->shared_from_this()](
                                 const beast::error_code& ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(const beast::error_code& ec) {
    if (ec) {
      return failRead(ec);
    }
    const auto& msg = headParser_->get();
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    const bool expectsContinue =
        msg.version() >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue");
    if (!framingOk(msg) || !startRequest(msg)) {
      return answerAndClose(400, "400 Bad Request");
    }
    if (headParser_->is_done()) {
      header_ = std::move(headParser_->release().base());
      headParser_.reset();
      return dispatch();
    }
    if (!chooseBody(bodyRule())) {
      return answerAndClose(413, "413 Request Entity Too Large");
    }
    if (form_ && shared_.options.admit) {
      return admitForm(expectsContinue);
    }
    startBody(expectsContinue);
  }

  BodyRule bodyRule() {
    if (!shared_.options.bodyRule) {
      return BodyRule{.form = true};
    }
    return shared_.options.bodyRule(*request_);
  }

  // The route's middleware (the session check) runs on a worker before any byte of the form is
  // read; its refusal is the answer, and the unread body ends the connection.
  void admitForm(bool expectsContinue) {
    if (auto refusal = answerInline(*request_)) {
      return refuseForm(std::move(*refusal));
    }
    shared_.pool.Submit([self = this->shared_from_this(), expectsContinue] {
      auto refusal = runAdmit(self->shared_.options, *self->request_);
      net::post(self->stream_.get_executor(),
                [self, expectsContinue, refusal = std::move(refusal)]() mutable {
                  if (refusal) {
                    return self->refuseForm(std::move(*refusal));
                  }
                  if (self->request_->FileTargets()) {
                    self->form_->SetFileTargets(self->request_->FileTargets());
                  }
                  self->startBody(expectsContinue);
                });
    });
  }

  void refuseForm(Response refusal) {
    dropForm();
    keepAlive_ = false;
    bodyUnread_ = true;
    write(std::move(refusal));
  }

  // On the strand: the router's answer when the request needs no worker.
  std::optional<Response> answerInline(Request& req) {
    if (!shared_.options.answerInline) {
      return std::nullopt;
    }
    try {
      return shared_.options.answerInline(req);
    } catch (const std::exception& e) {
      shared_.options.onError("http: inline answer for " + std::string(req.Method()) + " " +
                              pathForLog(req.Path()) + " failed: " + e.what());
    } catch (...) {
      shared_.options.onError("http: inline answer for " + std::string(req.Method()) + " " +
                              pathForLog(req.Path()) + " failed");
    }
    return Response::Error(500, "Internal Server Error");
  }

  void startBody(bool expectsContinue) {
    if (!expectsContinue) {
      return readBody();
    }
    armWrite();
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = this->shared_from_this()](const beast::error_code& e, std::size_t) {
                       if (e) {
                         return self->closeNow();
                       }
                       self->readBody();
                     });
  }

  // The request as the header gives it; the body is set once it is read.
  bool startRequest(const bhttp::request_header<>& msg) {
    Headers headers;
    for (const auto& f : msg) {
      headers.AppendRaw(std::string(f.name_string()), std::string(f.value()));
    }
    auto req = Request::Make(std::string(msg.method_string()), std::string(msg.target()),
                             std::move(headers), RequestBody(), remote_);
    if (!req) {
      return false;
    }
    request_.emplace(std::move(*req));
    return true;
  }

  // Moves the header into the parser for its body: a multipart form with a usable boundary is
  // streamed into our parser, anything else is held in memory. False for a form sent to a route
  // that takes none, and when a declared length is over the limit (a chunked body is stopped by
  // the parser when it gets there).
  bool chooseBody(const BodyRule& rule) {
    auto form = MultipartParser::ForContentType(request_->Header("Content-Type"),
                                                shared_.options.formLimits);
    if (form && !rule.form) {
      return false;
    }
    std::uint64_t limit = form ? shared_.options.formBodyLimit : shared_.options.bodyLimit;
    if (rule.limit != 0) {
      limit = rule.limit;
    }
    const auto length = headParser_->content_length();
    if (length && *length > limit) {
      return false;
    }
    if (form || !length || *length > kBodyReadRoom) {
      buffer_.reserve(kBodyReadRoom);
    }
    if (form) {
      form_.emplace(std::move(*form));
      formFailed_ = false;
      feeding_ = false;
      pendingPiece_.reset();
      pendingError_.reset();
      formReading_ = 0;
      // Uninitialised: a small form touches only the pages it fills. The second buffer is made
      // only when a piece is read while another is fed.
      formBufSize_ = static_cast<std::size_t>(
          std::min<std::uint64_t>(length.value_or(kFormPiece), kFormPiece));
      formBufs_[0] = std::make_unique_for_overwrite<char[]>(formBufSize_);
      formParser_.emplace(std::move(*headParser_));
      formParser_->body_limit(limit);
    } else {
      parser_.emplace(std::move(*headParser_));
      parser_->body_limit(limit);
    }
    headParser_.reset();
    return true;
  }

  // Read by pieces, each armed with the body time-out: a body that stops arriving is cut, one
  // that keeps coming is not.
  void readBody() {
    if (formParser_) {
      return readFormPiece();
    }
    lowest().expires_after(shared_.options.bodyTimeout);
    bhttp::async_read_some(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
          self->onRead(ec);
        });
  }

  void onRead(const beast::error_code& ec) {
    if (ec) {
      return failRead(ec);
    }
    if (!parser_->is_done()) {
      return readBody();
    }
    auto msg = parser_->release();
    parser_.reset();
    releaseReadRoom();
    request_->SetBody(RequestBody(std::move(msg.body())));
    header_ = std::move(msg.base());
    dispatch();
  }

  // Reads into the form's current buffer until it is full or the body ends.
  void readFormPiece() {
    auto& buf = formBufs_[formReading_];
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(formBufSize_);
    auto& body = formParser_->get().body();
    body.data = buf.get();
    body.size = formBufSize_;
    body.more = true;
    readFormMore();
  }

  void readFormMore() {
    lowest().expires_after(shared_.options.bodyTimeout);
    bhttp::async_read_some(
        stream_, buffer_, *formParser_,
        [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
          self->onFormPiece(ec);
        });
  }

  void onFormPiece(beast::error_code ec) {
    bool full = false;
    if (ec == bhttp::error::need_buffer) {
      ec = {};
      full = true;
    }
    if (ec) {
      // The feeder still uses the form and its buffer: the failure is taken when it is done.
      if (feeding_) {
        pendingError_ = ec;
        return;
      }
      return failRead(ec);
    }
    if (!full && !formParser_->is_done() && formParser_->get().body().size > 0) {
      return readFormMore();
    }
    const std::size_t got = formBufSize_ - formParser_->get().body().size;
    const bool last = formParser_->is_done();
    if (feeding_) {
      pendingPiece_ = FormPiece{got, last};  // read ahead: it waits for the feeder
      return;
    }
    takeFormPiece(got, last);
  }

  // On the strand, with no piece being fed: hands the piece just read to a feeder and reads the
  // next one into the other buffer meanwhile, so the network and the disk work at once.
  void takeFormPiece(std::size_t got, bool last) {
    if (formFailed_ || got == 0) {
      // After a refusal the rest is only read to keep the connection in step with the client.
      if (last) {
        return onFormDone(finishForm());
      }
      return readFormPiece();
    }
    const int piece = formReading_;
    feeding_ = true;
    shared_.feeders.Submit([self = this->shared_from_this(), piece, got, last] {
      self->feedForm(piece, got, last);
    });
    if (!last) {
      formReading_ ^= 1;
      readFormPiece();
    }
  }

  // On a feeder thread, where a write to a temporary file may wait on the disk. The strand
  // touches neither the form parser nor this buffer until the piece is in.
  void feedForm(int piece, std::size_t got, bool last) {
    const bool fed = form_->Feed(std::string_view(formBufs_[piece].get(), got)).has_value();
    std::shared_ptr<StreamedForm> done;
    if (last) {
      done = finishForm();
    }
    net::post(stream_.get_executor(),
              [self = this->shared_from_this(), fed, done = std::move(done)]() mutable {
                self->onFormFed(fed, std::move(done));
              });
  }

  void onFormFed(bool fed, std::shared_ptr<StreamedForm> done) {
    feeding_ = false;
    if (!fed) {
      formFailed_ = true;
    }
    if (done) {
      return onFormDone(std::move(done));
    }
    if (pendingError_) {
      const auto ec = *std::exchange(pendingError_, std::nullopt);
      return failRead(ec);
    }
    if (pendingPiece_) {
      const auto next = *std::exchange(pendingPiece_, std::nullopt);
      return takeFormPiece(next.got, next.last);
    }
    // Otherwise the next piece is still being read; onFormPiece takes it.
  }

  std::shared_ptr<StreamedForm> finishForm() {
    auto result = form_->Finish();
    auto streamed = std::make_shared<StreamedForm>(std::move(result), form_->Usage(),
                                                   shared_.options.formLimits);
    form_.reset();
    return streamed;
  }

  void onFormDone(std::shared_ptr<StreamedForm> form) {
    request_->SetBody(RequestBody(std::move(form)));
    header_ = std::move(formParser_->release().base());
    formParser_.reset();
    releaseFormBuffers();  // idle keep-alive connections hold no body buffers
    releaseReadRoom();
    dispatch();
  }

  void releaseReadRoom() {
    if (buffer_.capacity() >= kBodyReadRoom) {
      buffer_.shrink_to_fit();
    }
  }

  void dropForm() {
    form_.reset();
    formParser_.reset();
    request_.reset();
    releaseFormBuffers();
  }

  void releaseFormBuffers() {
    formBufs_[0].reset();
    formBufs_[1].reset();
  }

  void dispatch() {
    if (auto res = answerInline(*request_)) {
      request_.reset();
      return deliver(std::move(*res));
    }
    // The request stays here while its middleware checks it without blocking: on the loop
    // thread, so nothing else of this connection runs meanwhile.
    if (shared_.options.admitInline &&
        shared_.options.admitInline(
            *request_, [self = this->shared_from_this()](std::optional<Response> res) {
              self->onAdmission(std::move(res));
            })) {
      return;
    }
    toWorker();
  }

  void onAdmission(std::optional<Response> res) {
    if (res) {
      request_.reset();
      return deliver(std::move(*res));
    }
    toWorker();
  }

  void toWorker() {
    shared_.pool.Submit([self = this->shared_from_this(), r = std::move(*request_)]() mutable {
      self->handle(std::move(r));
    });
    request_.reset();
  }

  // On a worker.
  void handle(Request req) {
    Response res = runHandler(shared_.handler, req, shared_.options.onError);
    if (streamed(res)) {
      return stream(std::move(res));
    }
    // A form no handler took is removed before the answer leaves, not some time after it.
    req = Request();
    net::post(stream_.get_executor(),
              [self = this->shared_from_this(), r = std::move(res)]() mutable {
                self->write(std::move(r));
              });
  }

  // On the strand: an answer made here.
  void deliver(Response res) {
    if (streamed(res)) {
      return stream(std::move(res));
    }
    write(std::move(res));
  }

  bool streamed(const Response& res) const {
    return res.Kind() == Response::BodyKind::Stream && !head_;
  }

  // The producer waits on the client's socket: never on a request worker or the I/O thread.
  void stream(Response res) {
    shared_.streams.Submit([self = this->shared_from_this(), r = std::move(res)]() mutable {
      self->runStream(std::move(r));
    });
  }

  // On a stream worker: the producer runs here and blocks while its chunks wait for the
  // socket, each write armed with the write time-out.
  void runStream(Response res) {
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

  void failRead(const beast::error_code& ec) {
    dropForm();  // a form's temporary files go now, not when the session does
    if (ec == bhttp::error::body_limit) {
      return answerAndClose(413, "413 Request Entity Too Large");
    }
    if (ec == bhttp::error::header_limit) {
      return answerAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec == beast::error::timeout) {
      return closeNow();
    }
    if (isParseError(ec) && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
      return answerAndClose(400, "400 Bad Request");
    }
    closeNow();
  }

  void answerAndClose(int status, std::string_view text) {
    keepAlive_ = false;
    bodyUnread_ = true;
    head_ = false;
    write(Response::Error(status, text));
  }

  // Fills the framing headers: our Content-Length or chunked encoding, Date and Connection.
  void frame(Response& res, std::optional<std::uint64_t> length, bool chunked) {
    auto& h = res.Header();
    h.Del("Content-Length");
    h.Del("Transfer-Encoding");
    if (beast::iequals(h.Value("Connection"), "close")) {
      keepAlive_ = false;
    }
    h.Del("Connection");
    if (!h.Has("Date")) {
      h.Set("Date", CurrentHttpDate());
    }
    if (length && !bodyForbidden(res.Status())) {
      h.Set("Content-Length", std::to_string(*length));
    }
    if (chunked) {
      h.Set("Transfer-Encoding", "chunked");
    }
    if (!keepAlive_) {
      h.Set("Connection", "close");
    } else if (version_ == 10) {
      h.Set("Connection", "keep-alive");
    }
  }

  static void sniffIfUntyped(Response& res, std::string_view firstBytes) {
    if (!firstBytes.empty() && !res.Header().Has("Content-Type") && !bodyForbidden(res.Status())) {
      res.Header().Set("Content-Type", DetectContentType(firstBytes));
    }
  }

  static int validStatus(int status) { return (status < 100 || status > 999) ? 500 : status; }

  void write(Response res) {
    res.SetStatus(validStatus(res.Status()));
    switch (res.Kind()) {
      case Response::BodyKind::TakeOver:
        return takeOver(res.ReleaseTakeOver());
      case Response::BodyKind::Stream:  // HEAD: the producer is not run
        frame(res, std::nullopt, false);
        return writeWhole(headerBlock(res.Status(), res.Header()), {});
      case Response::BodyKind::Parts: {
        auto parts = res.ReleaseParts();
        std::uint64_t length = 0;
        for (const auto& p : parts) {
          length += std::holds_alternative<std::string>(p) ? std::get<std::string>(p).size()
                                                           : std::get<FileRange>(p).length;
        }
        frame(res, length, false);
        if (head_ || bodyForbidden(res.Status())) {
          return writeWhole(headerBlock(res.Status(), res.Header()), {});
        }
        if (length <= kInlineBody) {
          // Small files cost fewer syscalls and packets read and sent with the header at once.
          auto body = readParts(parts, length);
          if (!body) {
            return closeNow();
          }
          return writeWhole(headerBlock(res.Status(), res.Header()), std::move(*body));
        }
        parts_ = std::move(parts);
        return writeHeaderThenParts(headerBlock(res.Status(), res.Header()));
      }
      case Response::BodyKind::Text:
      case Response::BodyKind::None: {
        std::string body = res.ReleaseText();
        sniffIfUntyped(res, body);
        frame(res, body.size(), false);
        if (head_ || bodyForbidden(res.Status())) {
          body.clear();
        }
        return writeWhole(headerBlock(res.Status(), res.Header()), std::move(body));
      }
    }
  }

  static std::optional<std::string> readParts(const std::vector<BodyPart>& parts,
                                              std::uint64_t length) {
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

  void writeWhole(std::string head, std::string body) {
    out_ = std::move(head);
    body_ = std::move(body);
    const std::array<net::const_buffer, 2> bufs{net::buffer(out_), net::buffer(body_)};
    armWrite();
    net::async_write(stream_, bufs,
                     [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                       if (ec) {
                         return self->closeNow();
                       }
                       self->finish();
                     });
  }

  void writeHeaderThenParts(std::string head) {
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

  void sendPart(std::size_t index) {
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

  void sendFile(std::size_t index, std::uint64_t offset, std::uint64_t left) {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      sendFilePlain(index, offset, left);
    } else {
      sendFileBuffered(index, offset, left);
    }
  }

  // sendfile on the non-blocking socket; waits for writability when the socket is full and
  // yields to other connections after each few MiB.
  void sendFilePlain(std::size_t index, std::uint64_t offset, std::uint64_t left) {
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

  void sendFileBuffered(std::size_t index, std::uint64_t offset, std::uint64_t left) {
    if (left == 0) {
      return sendPart(index + 1);
    }
    const int fd = std::get<FileRange>(parts_[index]).file->Fd();
    fileBuf_.resize(kFileChunk);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
    ssize_t n = 0;
    do {
      n = ::pread(fd, fileBuf_.data(), want, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      return closeNow();
    }
    const auto got = static_cast<std::size_t>(n);
    armWrite();
    net::async_write(stream_, net::buffer(fileBuf_.data(), got),
                     [self = this->shared_from_this(), index, offset, left, got](
                         const beast::error_code& ec, std::size_t) {
                       if (ec) {
                         return self->closeNow();
                       }
                       self->sendFileBuffered(index, offset + got, left - got);
                     });
  }

  // On the strand: one piece of a streamed body, with the status and headers before the first.
  void writeChunk(std::shared_ptr<StreamGate> gate, std::string data, bool last,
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
      frame(*head, std::nullopt, chunked);
      prefix = headerBlock(head->Status(), head->Header());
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
                       }
                       gate->done.notify_all();
                       if (ec) {
                         return self->closeNow();
                       }
                       if (last) {
                         self->finish();
                       }
                     });
  }

  void takeOver(TakeOverFn fn) {
    if (!fn) {
      return closeNow();
    }
    lowest().expires_never();  // the websocket keeps time itself
    fn(std::make_unique<TakenConnectionImpl<Stream>>(std::move(stream_), std::move(buffer_),
                                                     std::move(header_), std::move(ticket_),
                                                     shared_.options.onError));
  }

  // After a complete response: the next request, or the end of the connection.
  void finish() {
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
    if (keepAlive_ && !shared_.stopping) {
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
  void drain(std::size_t drained) {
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

  void closeNow() {
    beast::error_code ec;
    socket().close(ec);
  }

  Stream stream_;
  Shared& shared_;
  std::string remote_;
  std::shared_ptr<void> ticket_;  // this connection's place under the connection caps
  net::steady_timer writeTimer_;  // the write time-out of sendfile's socket waits
  std::size_t served_ = 0;        // requests answered on this connection
  bool bodyUnread_ = false;       // answered before the body was read: the connection ends
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> headParser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;      // a body held whole
  std::optional<bhttp::request_parser<bhttp::buffer_body>> formParser_;  // a streamed form
  std::optional<Request> request_;  // made from the header, waiting for its body
  std::optional<MultipartParser> form_;
  struct FormPiece {
    std::size_t got = 0;
    bool last = false;
  };
  std::array<std::unique_ptr<char[]>, 2> formBufs_;  // one fed while the other is read
  int formReading_ = 0;                              // the buffer the parser reads into
  std::size_t formBufSize_ = 0;
  bool formFailed_ = false;  // the form parser refused the body
  bool feeding_ = false;     // a piece is with a feeder thread
  std::optional<FormPiece> pendingPiece_;             // read while the previous one was fed
  std::optional<beast::error_code> pendingError_;     // a read failed while a piece was fed
  bhttp::request_header<> header_;  // of the request being answered, for a take-over
  bool keepAlive_ = true;
  unsigned version_ = 11;
  bool head_ = false;
  std::string out_;
  std::string body_;
  std::vector<BodyPart> parts_;
  std::vector<char> fileBuf_;
};

}  // namespace

struct HttpServer::Impl {
  Impl(Handler h, ServerOptions o)
      : shared(std::move(h), o),
        contexts(makeContexts(o.ioThreads)),
        listener(
            contexts, shared.stopping, [this](tcp::socket socket) { startSession(std::move(socket)); },
            shared.options.onError) {
    for (auto& ctx : contexts) {
      work.push_back(net::make_work_guard(*ctx));
    }
  }

  // One single-threaded context per I/O thread: connections are spread over them and never
  // share a scheduler lock.
  static std::vector<std::unique_ptr<net::io_context>> makeContexts(std::size_t wanted) {
    std::size_t n = wanted;
    if (n == 0) {
      n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
    }
    std::vector<std::unique_ptr<net::io_context>> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::make_unique<net::io_context>(1));
    }
    return out;
  }

  ~Impl() {
    stop();
    joinThreads();
    // Workers may hold connections; they go before the I/O contexts that own the sockets.
    shared.pool.Shutdown();
    shared.feeders.Shutdown();
    shared.streams.Shutdown();
  }

  std::optional<std::string> loadTls(const TlsFiles& files) {
    tls.emplace(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
    beast::error_code ec;
    tls->use_certificate_chain_file(files.certFile, ec);
    if (ec) {
      return "tls: cannot load certificate " + files.certFile + ": " + ec.message();
    }
    tls->use_private_key_file(files.keyFile, ssl::context::pem, ec);
    if (ec) {
      return "tls: cannot load key " + files.keyFile + ": " + ec.message();
    }
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
      return "tls: private key does not match the certificate";
    }
    return std::nullopt;
  }

  void startSession(tcp::socket socket) {
    beast::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    std::string remote = ignored ? std::string() : addressText(peer.address());
    auto ticket = shared.connections->TryTake(remote);
    if (!ticket) {
      socket.close(ignored);  // past a cap: closed at once, the listen queue keeps draining
      return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      std::make_shared<Session<TlsStream>>(TlsStream(std::move(socket), *tls), shared,
                                           std::move(remote), std::move(ticket))
          ->Start();
    } else {
      std::make_shared<Session<PlainStream>>(PlainStream(std::move(socket)), shared,
                                             std::move(remote), std::move(ticket))
          ->Start();
    }
  }

  void run() {
    const std::lock_guard lock(mutex);
    if (running || stopped) {
      return;
    }
    running = true;
    listener.Start();
    for (auto& ctx : contexts) {
      threads.emplace_back([this, c = ctx.get()] { runLoop(*c, shared.options.onError); });
    }
  }

  static void runLoop(net::io_context& ctx, const ErrorReporter& onError) {
    // The stores' non-blocking clients keep their connections of this loop until it ends.
    const platform::loop::Scope loop(ctx);
    while (true) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        onError(std::string("http: I/O thread: ") + e.what());
      }
    }
  }

  void stop() {
    {
      const std::lock_guard lock(mutex);
      if (stopped) {
        return;
      }
      stopped = true;
    }
    shared.stopping = true;
    work.clear();
    for (auto& ctx : contexts) {
      ctx->stop();
    }
    stoppedCv.notify_all();
  }

  void joinThreads() {
    std::vector<std::thread> toJoin;
    {
      const std::lock_guard lock(mutex);
      toJoin.swap(threads);
    }
    for (auto& t : toJoin) {
      if (t.joinable()) {
        t.join();
      }
    }
  }

  std::string wait() {
    {
      std::unique_lock lock(mutex);
      stoppedCv.wait(lock, [this] { return stopped; });
    }
    joinThreads();
    return "http: server closed";
  }

  Shared shared;
  std::optional<ssl::context> tls;  // before the context: sessions use it until they are gone
  std::vector<std::unique_ptr<net::io_context>> contexts;
  detail::Listener listener;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::mutex mutex;
  std::condition_variable stoppedCv;
  bool running = false;
  bool stopped = false;
  std::vector<std::thread> threads;
};

void UseRouterRules(ServerOptions& options, std::shared_ptr<const Router> router) {
  options.bodyRule = [router](Request& r) { return router->BodyRuleFor(r); };
  options.admit = [router](Request& r) { return router->Admit(r); };
  options.answerInline = [router](Request& r) { return router->AnswerInline(r); };
  options.admitInline = [router](Request& r, AdmittedDone done) {
    return router->AdmitWithoutBlocking(r, std::move(done));
  };
}

std::size_t RequestWorkers(std::size_t storeConnections) {
  constexpr std::size_t kPerCore = 8;
  const std::size_t cores = std::max<unsigned>(std::thread::hardware_concurrency(), 1);
  const std::size_t cap = storeConnections == 0 ? cores * kPerCore : storeConnections;
  return std::max<std::size_t>(std::min(cores * kPerCore, cap), 4);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::Listen(
    const std::string& address, Handler handler, const std::optional<TlsFiles>& tls,
    ServerOptions options) {
  try {
    auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
    if (tls) {
      if (auto err = impl->loadTls(*tls)) {
        return std::unexpected(*err);
      }
    }
    if (auto err = impl->listener.Bind(address)) {
      return std::unexpected(*err);
    }
    return std::make_unique<HttpServer>(std::move(impl));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("http: ") + e.what());
  }
}

std::uint16_t HttpServer::Port() const { return impl_->listener.Port(); }

void HttpServer::Run() { impl_->run(); }

std::string HttpServer::Wait() { return impl_->wait(); }

void HttpServer::Stop() { impl_->stop(); }

void WriteErrorLine(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace platform::http
