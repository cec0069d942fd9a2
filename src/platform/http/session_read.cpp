// Reading a request: the header first (so bad framing, a body over its route's limit, a form
// where the route takes none and "Expect: 100-continue" are answered before the body), then the
// body: held in memory, or for a multipart form fed piece by piece to our parser on the feeder
// threads, so that spooling to a slow disk stalls neither the other sockets of the I/O thread
// nor the handlers. Every read is armed with its time-out, so a stalled client loses its
// connection.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <utility>

#include "platform/http/detail/framing.h"
#include "platform/http/detail/session.h"

namespace platform::http::detail {

namespace {

// The most any request's header may hold: the larger limit only where some path takes it.
std::size_t largeHeaderLimit(const ServerOptions& o) {
  return o.largeHeaderPaths.empty() ? 0 : o.largeHeaderLimit;
}

bool isParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

// Waits for the next request: the idle time-out between requests of a keep-alive connection,
// the header time-out before the first.
template <class Stream>
void Session<Stream>::doRead() {
  headerWait_.Enter();
  if (buffer_.size() > 0) {
    return readHeader();  // pipelined
  }
  lowest().expires_after(served_ == 0 ? headerTimeout() : shared_.options.idleTimeout);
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

template <class Stream>
std::chrono::milliseconds Session<Stream>::headerTimeout() const {
  const auto& connections = *shared_.connections;
  const std::size_t cap = connections.Total();
  const bool busy = cap != 0 && connections.UsedNow() * 100 >= cap * kBusyFromPercent;
  return busy ? std::min(shared_.options.headerTimeout, shared_.options.busyHeaderTimeout)
              : shared_.options.headerTimeout;
}

template <class Stream>
void Session<Stream>::closeForRoom(void* self) {
  auto* session = static_cast<Session*>(self);
  net::post(session->stream_.get_executor(), [weak = session->weak_from_this()] {
    if (auto s = weak.lock()) {
      s->closeNow();
    }
  });
}

template <class Stream>
void Session<Stream>::readHeader() {
  headParser_.emplace();
  // Which limit applies is known once the header names the route: onHeader checks it.
  headParser_->body_limit(boost::none);
  headParser_->header_limit(static_cast<std::uint32_t>(
      std::max(shared_.options.headerLimit, largeHeaderLimit(shared_.options))));
  // A header that came whole in the read before (nearly every one) is parsed here, without a
  // trip through the loop; the rest of it is read and parsed by Beast as it arrives.
  beast::error_code parsed;
  headParser_->eager(false);  // the header only, as async_read_header reads it
  headerBytes_ = headParser_->put(buffer_.data(), parsed);
  buffer_.consume(headerBytes_);
  if (parsed != bhttp::error::need_more) {
    return onHeader(parsed);
  }
  lowest().expires_after(headerTimeout());
  bhttp::async_read_header(stream_, buffer_, *headParser_,
                           [self = this->shared_from_this()](const beast::error_code& ec,
                                                             std::size_t n) {
                             self->headerBytes_ += n;
                             self->onHeader(ec);
                           });
}

template <class Stream>
void Session<Stream>::onHeader(const beast::error_code& ec) {
  headerWait_.Leave();
  if (ec) {
    return failRead(ec);
  }
  inFlight_ = CountMark(shared_.inFlight);
  const auto& msg = headParser_->get();
  keepAlive_ = msg.keep_alive();
  version_ = msg.version();
  head_ = msg.method() == bhttp::verb::head;
  expectsContinue_ =
      msg.version() >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue");
  if (!FramingOk(msg) || !startRequest(msg)) {
    return answerAndClose(400, "400 Bad Request");
  }
  if (headerBytes_ > shared_.options.headerLimit && !takesLargeHeader(request_->Path())) {
    request_.reset();
    return answerAndClose(431, "431 Request Header Fields Too Large");
  }
  proceed(Step::Header);
}

// Whether the path lies below one of the prefixes whose requests may send the larger header.
template <class Stream>
bool Session<Stream>::takesLargeHeader(std::string_view path) const {
  const auto& o = shared_.options;
  if (headerBytes_ > o.largeHeaderLimit) return false;
  return std::any_of(o.largeHeaderPaths.begin(), o.largeHeaderPaths.end(),
                     [path](const std::string& prefix) { return path.starts_with(prefix); });
}

template <class Stream>
bool Session<Stream>::headerIsWhole() {
  if (!headParser_->is_done()) {
    return false;
  }
  header_ = std::move(headParser_->release().base());
  headParser_.reset();
  return true;
}

template <class Stream>
void Session<Stream>::startBody() {
  if (!expectsContinue_) {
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
template <class Stream>
bool Session<Stream>::startRequest(const bhttp::request_header<>& msg) {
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
// streamed into our parser, anything else is held in memory. The refusal's status otherwise:
// 413 for a form sent to a route that takes none, and when a declared length is over the limit
// (a chunked body is stopped by the parser when it gets there); 503 when the bodies arriving
// already hold the memory the server gives them.
template <class Stream>
std::optional<int> Session<Stream>::chooseBody(const BodyRule& rule) {
  auto form = MultipartParser::ForContentType(request_->Header("Content-Type"),
                                              shared_.options.formLimits);
  if (form && !rule.form) {
    return 413;
  }
  std::uint64_t limit = form ? shared_.options.formBodyLimit : shared_.options.bodyLimit;
  if (rule.limit != 0) {
    limit = rule.limit;
  }
  const auto length = headParser_->content_length();
  if (length && *length > limit) {
    return 413;
  }
  const std::optional<std::uint64_t> declared =
      length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  // What the body may come to hold, of which only its first read's room is taken now; the rest
  // as its bytes arrive (coverNextRead), so an announced length holds nothing it was not sent.
  const std::uint64_t most = bodyMemoryOf(form.has_value(), declared, limit);
  bodyMemory_ = BodyMemory::Take(shared_.bodyBudget, clientKey_, most, bodyStep(form.has_value()));
  if (!bodyMemory_) {
    return 503;
  }
  bodyBytes_ = 0;
  bodyWaited_ = {};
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
    formLeft_.reset();
    if (length && !headParser_->chunked()) {
      formLeft_ = *length;
    }
    // Uninitialised: a small form touches only the pages it fills, and a large one's pieces are
    // kept mappings, whose pages earlier bodies already faulted in. The second buffer is made
    // only when a piece is read while another is fed.
    formBufSize_ = static_cast<std::size_t>(
        std::min<std::uint64_t>(length.value_or(kFormPiece), kFormPiece));
    formBufs_[0] = memory::ReusedBlock(formBufSize_);
    formParser_.emplace(std::move(*headParser_));
    formParser_->body_limit(limit);
  } else {
    parser_.emplace(std::move(*headParser_));
    parser_->body_limit(limit);
  }
  headParser_.reset();
  return std::nullopt;
}

// The most a body may hold in memory while it arrives: a body held whole, its length (its
// limit when chunked); a form, its read buffers (one, two for a body longer than a piece) and
// the file bytes its parser keeps in memory.
template <class Stream>
std::uint64_t Session<Stream>::bodyMemoryOf(bool form, std::optional<std::uint64_t> length,
                                            std::uint64_t limit) const {
  if (!form) {
    return length.value_or(limit);
  }
  const std::uint64_t size = length.value_or(limit);
  const std::uint64_t piece = std::min<std::uint64_t>(size, kFormPiece);
  return piece + (size > kFormPiece ? piece : 0) +
         std::min<std::uint64_t>(size, shared_.options.formLimits.MemoryLimit);
}

// A body read next brings at most the read buffer's room (a form: a piece, while the other one
// may be fed): its budget covers what came so far and that much more.
template <class Stream>
bool Session<Stream>::coverNextRead() {
  return bodyMemory_.Cover(bodyBytes_ + bodyStep(formParser_.has_value()));
}

// Read by pieces, each armed with the body time-out: a body that stops arriving is cut, one
// that keeps coming is not.
template <class Stream>
void Session<Stream>::readBody() {
  if (formParser_) {
    return readFormPiece();
  }
  if (!coverNextRead()) {
    return failRead(net::error::no_memory);
  }
  lowest().expires_after(bodyReadTimeout());
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         [self = this->shared_from_this(), armed = std::chrono::steady_clock::now()](
                             const beast::error_code& ec, std::size_t n) {
                           self->bodyArrived(n, armed);
                           self->onRead(ec);
                         });
}

// Only the time spent waiting for the client counts, not the time its pieces waited for a
// feeder: a slow disk never cuts a client that keeps sending.
template <class Stream>
std::chrono::milliseconds Session<Stream>::bodyReadTimeout() const {
  const auto& o = shared_.options;
  if (o.bodyMinRate == 0) {
    return o.bodyTimeout;
  }
  const auto earned =
      std::chrono::milliseconds(static_cast<std::int64_t>(bodyBytes_ * 1000 / o.bodyMinRate));
  const auto allowed = o.bodyTimeout + earned;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(allowed - bodyWaited_);
  return std::clamp(left, std::chrono::milliseconds(1), o.bodyTimeout);
}

template <class Stream>
void Session<Stream>::bodyArrived(std::size_t n, std::chrono::steady_clock::time_point armed) {
  bodyBytes_ += n;
  bodyWaited_ += std::chrono::steady_clock::now() - armed;
}

template <class Stream>
void Session<Stream>::onRead(const beast::error_code& ec) {
  if (ec) {
    return failRead(ec);
  }
  if (!parser_->is_done()) {
    return readBody();
  }
  auto msg = parser_->release();
  parser_.reset();
  bodyMemory_.Release();
  releaseReadRoom();
  request_->SetBody(RequestBody(std::move(msg.body())));
  header_ = std::move(msg.base());
  proceed(Step::BodyRead);
}

// Reads into the form's current buffer until it is full or the body ends.
template <class Stream>
void Session<Stream>::readFormPiece() {
  if (!coverNextRead()) {
    // The feeder still uses the form and its buffer: the failure is taken when it is done.
    if (feeding_) {
      pendingError_ = net::error::no_memory;
      return;
    }
    return failRead(net::error::no_memory);
  }
  auto& buf = formBufs_[formReading_];
  if (!buf) buf = memory::ReusedBlock(formBufSize_);
  if (formLeft_) {
    formFilled_ = 0;
    return readFormDirect();
  }
  auto& body = formParser_->get().body();
  body.data = buf.get();
  body.size = formBufSize_;
  body.more = true;
  readFormMore();
}

template <class Stream>
void Session<Stream>::readFormMore() {
  lowest().expires_after(bodyReadTimeout());
  bhttp::async_read_some(stream_, buffer_, *formParser_,
                         [self = this->shared_from_this(), armed = std::chrono::steady_clock::now()](
                             const beast::error_code& ec, std::size_t n) {
                           self->bodyArrived(n, armed);
                           self->onFormPiece(ec);
                         });
}

template <class Stream>
void Session<Stream>::onFormPiece(beast::error_code ec) {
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
  formPieceRead(formBufSize_ - formParser_->get().body().size, formParser_->is_done());
}

// A body of declared length needs no parser to find its end: it goes from the socket straight
// into the piece, without the copy through the read buffer, first what reading the header took
// of it, then reads of at most what is left, so nothing of a next request is taken.
template <class Stream>
void Session<Stream>::readFormDirect() {
  char* into = formBufs_[formReading_].get() + formFilled_;
  const auto room = static_cast<std::size_t>(
      std::min<std::uint64_t>(formBufSize_ - formFilled_, *formLeft_));
  if (buffer_.size() > 0) {
    const std::size_t n = net::buffer_copy(net::buffer(into, room), buffer_.data());
    buffer_.consume(n);
    bodyBytes_ += n;
    return onFormDirect({}, n);
  }
  lowest().expires_after(bodyReadTimeout());
  stream_.async_read_some(net::buffer(into, room),
                          [self = this->shared_from_this(), armed = std::chrono::steady_clock::now()](
                              const beast::error_code& ec, std::size_t n) {
                            self->bodyArrived(n, armed);
                            self->onFormDirect(ec, n);
                          });
}

template <class Stream>
void Session<Stream>::onFormDirect(const beast::error_code& ec, std::size_t n) {
  formFilled_ += n;
  *formLeft_ -= n;
  if (ec) {
    // The body ended before its declared length: as the parser would, a partial message.
    const beast::error_code cut = ec == net::error::eof ? bhttp::error::partial_message : ec;
    if (feeding_) {
      pendingError_ = cut;
      return;
    }
    return failRead(cut);
  }
  const bool last = *formLeft_ == 0;
  if (!last && formFilled_ < formBufSize_) {
    return readFormDirect();
  }
  formPieceRead(formFilled_, last);
}

// A piece is read: to a feeder now, or once the one being fed is in.
template <class Stream>
void Session<Stream>::formPieceRead(std::size_t got, bool last) {
  if (feeding_) {
    pendingPiece_ = FormPiece{got, last};  // read ahead: it waits for the feeder
    return;
  }
  takeFormPiece(got, last);
}

// On the strand, with no piece being fed: hands the piece just read to a feeder and reads the
// next one into the other buffer meanwhile, so the network and the disk work at once.
template <class Stream>
void Session<Stream>::takeFormPiece(std::size_t got, bool last) {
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
    self->feedForm(piece, 0, got, last);
  });
  if (!last) {
    formReading_ ^= 1;
    readFormPiece();
  }
}

// On a feeder thread, where a write to a temporary file may wait on the disk. The strand
// touches neither the form parser nor this buffer until the piece is in (from `from` on: the
// parser stopped there for a lookup).
template <class Stream>
void Session<Stream>::feedForm(int piece, std::size_t from, std::size_t got, bool last) {
  const bool fed =
      form_->Feed(std::string_view(formBufs_[piece].get() + from, got - from)).has_value();
  if (fed && form_->Paused()) {
    return lookUpTarget(piece, got - form_->Unfed(), got, last);
  }
  std::shared_ptr<StreamedForm> done;
  if (last) {
    done = finishForm();
  }
  net::post(stream_.get_executor(),
            [self = this->shared_from_this(), fed, done = std::move(done)]() mutable {
              self->onFormFed(fed, std::move(done));
            });
}

// The lookup a file part's target waits for may block, so it runs on a request worker; the
// piece goes on to a feeder again afterwards. The piece counts as being fed all along, so the
// connection reads at most the next one meanwhile.
template <class Stream>
void Session<Stream>::lookUpTarget(int piece, std::size_t from, std::size_t got, bool last) {
  shared_.pool.Submit([self = this->shared_from_this(), work = form_->TakeLookup(), piece, from,
                       got, last] {
    try {
      work();
    } catch (const std::exception& e) {
      // The chooser then finds nothing looked up and the part spools as usual.
      self->shared_.options.onError(std::string("http: file target lookup failed: ") + e.what());
    } catch (...) {
      self->shared_.options.onError("http: file target lookup failed");
    }
    self->shared_.feeders.Submit(
        [self, piece, from, got, last] { self->feedForm(piece, from, got, last); });
  });
}

template <class Stream>
void Session<Stream>::onFormFed(bool fed, std::shared_ptr<StreamedForm> done) {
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

template <class Stream>
std::shared_ptr<StreamedForm> Session<Stream>::finishForm() {
  auto result = form_->Finish();
  auto streamed = std::make_shared<StreamedForm>(std::move(result), form_->Usage(),
                                                 shared_.options.formLimits);
  form_.reset();
  return streamed;
}

template <class Stream>
void Session<Stream>::onFormDone(std::shared_ptr<StreamedForm> form) {
  request_->SetBody(RequestBody(std::move(form)));
  header_ = std::move(formParser_->release().base());
  formParser_.reset();
  releaseFormBuffers();  // idle keep-alive connections hold no body buffers
  bodyMemory_.Release();
  releaseReadRoom();
  proceed(Step::BodyRead);
}

template <class Stream>
void Session<Stream>::releaseReadRoom() {
  if (buffer_.capacity() >= kBodyReadRoom) {
    buffer_.shrink_to_fit();
  }
}

template <class Stream>
void Session<Stream>::dropForm() {
  form_.reset();
  formParser_.reset();
  parser_.reset();
  request_.reset();
  releaseFormBuffers();
  bodyMemory_.Release();
}

template <class Stream>
void Session<Stream>::releaseFormBuffers() {
  formBufs_[0].reset();
  formBufs_[1].reset();
}

template <class Stream>
void Session<Stream>::failRead(const beast::error_code& ec) {
  dropForm();  // a form's temporary files go now, not when the session does
  if (ec == bhttp::error::body_limit) {
    return answerAndClose(413, "413 Request Entity Too Large");
  }
  if (ec == bhttp::error::header_limit) {
    return answerAndClose(431, "431 Request Header Fields Too Large");
  }
  if (ec == net::error::no_memory) {  // the body budget had no room for more of it
    return answerAndClose(503, "503 Service Unavailable");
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

// Defined here, so instantiated here for both kinds of connection.
template void Session<PlainStream>::doRead();
template std::chrono::milliseconds Session<PlainStream>::headerTimeout() const;
template void Session<PlainStream>::closeForRoom(void* self);
template void Session<PlainStream>::readHeader();
template bool Session<PlainStream>::coverNextRead();
template void Session<PlainStream>::onHeader(const beast::error_code& ec);
template bool Session<PlainStream>::headerIsWhole();
template void Session<PlainStream>::startBody();
template bool Session<PlainStream>::startRequest(const bhttp::request_header<>& msg);
template std::optional<int> Session<PlainStream>::chooseBody(const BodyRule& rule);
template std::uint64_t Session<PlainStream>::bodyMemoryOf(bool form, std::optional<std::uint64_t> length,
                                                   std::uint64_t limit) const;
template void Session<PlainStream>::readBody();
template std::chrono::milliseconds Session<PlainStream>::bodyReadTimeout() const;
template void Session<PlainStream>::bodyArrived(std::size_t n, std::chrono::steady_clock::time_point armed);
template void Session<PlainStream>::onRead(const beast::error_code& ec);
template void Session<PlainStream>::readFormPiece();
template void Session<PlainStream>::readFormMore();
template void Session<PlainStream>::readFormDirect();
template void Session<PlainStream>::onFormDirect(const beast::error_code& ec, std::size_t n);
template void Session<PlainStream>::formPieceRead(std::size_t got, bool last);
template void Session<PlainStream>::onFormPiece(beast::error_code ec);
template void Session<PlainStream>::takeFormPiece(std::size_t got, bool last);
template void Session<PlainStream>::feedForm(int piece, std::size_t from, std::size_t got,
                                          bool last);
template void Session<PlainStream>::lookUpTarget(int piece, std::size_t from, std::size_t got,
                                              bool last);
template void Session<PlainStream>::onFormFed(bool fed, std::shared_ptr<StreamedForm> done);
template std::shared_ptr<StreamedForm> Session<PlainStream>::finishForm();
template void Session<PlainStream>::onFormDone(std::shared_ptr<StreamedForm> form);
template void Session<PlainStream>::releaseReadRoom();
template void Session<PlainStream>::dropForm();
template void Session<PlainStream>::releaseFormBuffers();
template void Session<PlainStream>::failRead(const beast::error_code& ec);
template void Session<TlsStream>::doRead();
template std::chrono::milliseconds Session<TlsStream>::headerTimeout() const;
template void Session<TlsStream>::closeForRoom(void* self);
template void Session<TlsStream>::readHeader();
template bool Session<TlsStream>::coverNextRead();
template void Session<TlsStream>::onHeader(const beast::error_code& ec);
template bool Session<TlsStream>::headerIsWhole();
template void Session<TlsStream>::startBody();
template bool Session<TlsStream>::startRequest(const bhttp::request_header<>& msg);
template std::optional<int> Session<TlsStream>::chooseBody(const BodyRule& rule);
template std::uint64_t Session<TlsStream>::bodyMemoryOf(bool form, std::optional<std::uint64_t> length,
                                                   std::uint64_t limit) const;
template void Session<TlsStream>::readBody();
template std::chrono::milliseconds Session<TlsStream>::bodyReadTimeout() const;
template void Session<TlsStream>::bodyArrived(std::size_t n, std::chrono::steady_clock::time_point armed);
template void Session<TlsStream>::onRead(const beast::error_code& ec);
template void Session<TlsStream>::readFormPiece();
template void Session<TlsStream>::readFormMore();
template void Session<TlsStream>::readFormDirect();
template void Session<TlsStream>::onFormDirect(const beast::error_code& ec, std::size_t n);
template void Session<TlsStream>::formPieceRead(std::size_t got, bool last);
template void Session<TlsStream>::onFormPiece(beast::error_code ec);
template void Session<TlsStream>::takeFormPiece(std::size_t got, bool last);
template void Session<TlsStream>::feedForm(int piece, std::size_t from, std::size_t got,
                                          bool last);
template void Session<TlsStream>::lookUpTarget(int piece, std::size_t from, std::size_t got,
                                              bool last);
template void Session<TlsStream>::onFormFed(bool fed, std::shared_ptr<StreamedForm> done);
template std::shared_ptr<StreamedForm> Session<TlsStream>::finishForm();
template void Session<TlsStream>::onFormDone(std::shared_ptr<StreamedForm> form);
template void Session<TlsStream>::releaseReadRoom();
template void Session<TlsStream>::dropForm();
template void Session<TlsStream>::releaseFormBuffers();
template void Session<TlsStream>::failRead(const beast::error_code& ec);

}  // namespace platform::http::detail
