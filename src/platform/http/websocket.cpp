// Websocket sessions on Beast. Each session lives on the strand of the socket the HTTP layer
// handed over; its reader and writer are chains of asynchronous operations on that strand, so
// no thread is parked per connection. Owners reach a session only through its channel: the
// outgoing queue under a mutex, and a wake-up posted to the strand. A channel never keeps the
// session alive, and it forgets the strand when the session ends or when its I/O context is
// torn down (a service of the context detaches every channel first), so an owner that outlives
// the server never posts into a dead context.
#include "platform/http/websocket.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_set>

#include "platform/http/detail/taken_connection.h"
#include "platform/utf8.h"
#include "platform/http/headers.h"
#include "platform/http/http_server.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

namespace detail {

using Item = std::shared_ptr<const std::string>;

// What a channel asks of its session, on the session's strand.
class WebSocketSessionBase {
 public:
  virtual ~WebSocketSessionBase() = default;
  virtual void onWake() = 0;
  virtual void startWriter() = 0;
  virtual void startReader() = 0;
  // From a handler running on the session's own I/O context. Each context runs on one thread,
  // so such a handler never runs beside the session's strand: the writer is woken at once,
  // without another hand-over per connection.
  virtual void wakeHere() = 0;
};

// One frame for the writer: the item itself when it was alone, else the items joined.
struct Frame {
  Item single;
  std::string joined;
  std::string_view bytes() const { return single ? std::string_view(*single) : joined; }
};

class WebSocketChannel {
 public:
  WebSocketChannel(net::any_io_executor executor, std::size_t capacity)
      : context_(&net::query(executor, net::execution::context)),
        executor_(std::move(executor)),
        capacity_(capacity) {}

  void attach(std::weak_ptr<WebSocketSessionBase> session) {
    const std::lock_guard lock(mutex_);
    session_ = std::move(session);
  }

  // The session ended or its context is going away: nothing is posted any more, and the
  // executor (which would pin the context's strand service) is released now.
  void detach() {
    const std::lock_guard lock(mutex_);
    gone_ = true;
    executor_.reset();
  }

  // Queues the item. With `deferWake` the wake-up the writer needs is left to the caller
  // (`needsWake`, with the session to wake in `toWake`), which hands many of them over at once.
  SendResult trySend(Item item, bool deferWake, bool& needsWake,
                     std::weak_ptr<WebSocketSessionBase>* toWake = nullptr) {
    const std::lock_guard lock(mutex_);
    if (gone_ || closed_) {
      return SendResult::Closed;
    }
    if (queue_.size() >= capacity_) {
      return SendResult::Full;
    }
    queue_.push_back(std::move(item));
    if (!wakePosted_) {
      wakePosted_ = true;
      if (deferWake) {
        needsWake = true;
        if (toWake != nullptr) {
          *toWake = session_;
        }
      } else {
        postLocked([](WebSocketSessionBase& s) { s.onWake(); });
      }
    }
    return SendResult::Queued;
  }

  void closeSend(std::uint16_t code, std::string reason) {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    closed_ = true;
    closeCode_ = code;
    closeReason_ = std::move(reason);
    if (!wakePosted_) {
      wakePosted_ = true;
      postLocked([](WebSocketSessionBase& s) { s.onWake(); });
    }
  }

  // Takes the next frame: the first waiting item and every item waiting behind it, joined by
  // line feeds. None when the queue is empty.
  std::optional<Frame> takeFrame() {
    const std::lock_guard lock(mutex_);
    wakePosted_ = false;
    if (queue_.empty()) {
      return std::nullopt;
    }
    Frame frame;
    if (queue_.size() == 1) {
      frame.single = std::move(queue_.front());
      queue_.clear();
      return frame;
    }
    std::size_t size = queue_.size() - 1;
    for (const Item& i : queue_) {
      size += i->size();
    }
    frame.joined.reserve(size);
    frame.joined += *queue_.front();
    for (std::size_t i = 1; i < queue_.size(); ++i) {
      frame.joined += '\n';
      frame.joined += *queue_[i];
    }
    // The room a burst needed is not kept by every connection that saw it.
    queue_ = std::vector<Item>();
    return frame;
  }

  bool sendClosed() {
    const std::lock_guard lock(mutex_);
    return closed_;
  }

  // The close frame's payload: none, or the code and reason CloseSend was given.
  websocket::close_reason closeReason() {
    const std::lock_guard lock(mutex_);
    if (closeCode_ == 0) return websocket::close_reason();
    return websocket::close_reason(static_cast<websocket::close_code>(closeCode_), closeReason_);
  }

  void setHandlers(WebSocket::MessageHandler onMessage, WebSocket::EndHandler onEnd) {
    const std::lock_guard lock(mutex_);
    onMessage_ = std::move(onMessage);
    onEnd_ = std::move(onEnd);
  }

  WebSocket::MessageHandler messageHandler() {
    const std::lock_guard lock(mutex_);
    return onMessage_;
  }

  // The end handler, handed out once.
  WebSocket::EndHandler takeEndHandler() {
    const std::lock_guard lock(mutex_);
    WebSocket::EndHandler h = std::move(onEnd_);
    onEnd_ = nullptr;
    return h;
  }

  // Runs `step` on the session's strand, unless the session is gone.
  template <class Step>
  void postToSession(Step step) {
    const std::lock_guard lock(mutex_);
    postLocked(std::move(step));
  }

  // The I/O context the session lives on (an identity, never dereferenced here).
  const void* context() const { return context_; }

  // Hands the sessions, all of this channel's context, their wake-ups in one handler on that
  // context. False when this channel is gone (the caller tries another of the context).
  bool postWakes(std::vector<std::weak_ptr<WebSocketSessionBase>>& sessions) {
    const std::lock_guard lock(mutex_);
    if (gone_ || !executor_) {
      return false;
    }
    net::post(*executor_, [sessions = std::move(sessions)] {
      for (const auto& weak : sessions) {
        if (auto s = weak.lock()) {
          s->wakeHere();
        }
      }
    });
    return true;
  }

 private:
  template <class Step>
  void postLocked(Step step) {
    if (gone_ || !executor_) {
      return;
    }
    // The step keeps the session alive until it has run (between the handshake and the start
    // of the reader nothing else does). Posted under the lock, so detach() cannot let the
    // context die between the check and the post; a context torn down drops the step unrun.
    auto session = session_.lock();
    if (!session) {
      return;
    }
    net::post(*executor_, [session = std::move(session), step = std::move(step)]() mutable {
      step(*session);
    });
  }

  std::mutex mutex_;
  const void* const context_;
  std::optional<net::any_io_executor> executor_;
  std::weak_ptr<WebSocketSessionBase> session_;
  const std::size_t capacity_;
  // A vector rather than a deque: an empty deque already holds over half a KiB, and the writer
  // always takes the whole queue at once.
  std::vector<Item> queue_;
  bool closed_ = false;
  std::uint16_t closeCode_ = 0;  // of the close frame; 0: none
  std::string closeReason_;
  bool gone_ = false;
  bool wakePosted_ = false;
  WebSocket::MessageHandler onMessage_;
  WebSocket::EndHandler onEnd_;
};

namespace {

// One per I/O context that has websockets. Services are shut down newest first when the
// context is destroyed, so this runs before the handlers (and with them the sessions) are
// destroyed and before the strand and socket services go.
class ChannelRegistry final : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit ChannelRegistry(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  void add(const std::shared_ptr<WebSocketChannel>& channel) {
    const std::lock_guard lock(mutex_);
    channels_.insert(channel.get());
  }

  void remove(WebSocketChannel* channel) {
    const std::lock_guard lock(mutex_);
    channels_.erase(channel);
  }

 private:
  void shutdown() override {
    const std::lock_guard lock(mutex_);
    for (WebSocketChannel* c : channels_) {
      c->detach();
    }
  }

  std::mutex mutex_;
  // Sessions remove their channel before they release it, so every pointer here is alive.
  std::unordered_set<WebSocketChannel*> channels_;
};

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// A plain websocket runs on the bare socket: the connection keeps time itself, so the timed
// stream's three timers and its bookkeeping on every write would be paid for nothing. TLS
// keeps the stream it was handed, under its TLS layer.
using PlainSocket = net::ip::tcp::socket;

PlainSocket& socketOf(PlainSocket& s) { return s; }
PlainSocket& socketOf(beast::tcp_stream& s) { return s.socket(); }
void noExpiry(PlainSocket&) {}
void noExpiry(beast::tcp_stream& s) { s.expires_never(); }

// What a session runs on, given what the HTTP layer handed over.
PlainSocket sessionStream(PlainStream&& taken) { return std::move(taken).release_socket(); }
TlsStream sessionStream(TlsStream&& taken) { return std::move(taken); }

template <class Stream>
class Session final : public WebSocketSessionBase,
                      public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, const WebSocketOptions& options, ErrorReporter onError)
      : ws_(std::move(stream)),
        options_(options),
        onError_(std::move(onError)),
        channel_(std::make_shared<WebSocketChannel>(ws_.get_executor(), options.queueCapacity)),
        registry_(&net::use_service<ChannelRegistry>(
            net::query(ws_.get_executor(), net::execution::context))),
        readBuf_(options.readLimit + 1),
        timer_(ws_.get_executor()) {
    registry_->add(channel_);
  }

  ~Session() override {
    registry_->remove(channel_.get());
    channel_->detach();
    // Torn down with its context before the reader saw an end (or before it even started):
    // the owner still hears of it.
    if (!readerEnded_) {
      if (auto onEnd = channel_->takeEndHandler()) {
        onEnd(WebSocketEnd{false, 0, {}, "server stopped"});
      }
    }
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void accept(beast::flat_buffer pending, bhttp::request_header<> header, OpenHandler onOpen) {
    configure();
    channel_->attach(this->weak_from_this());
    auto done = [self = this->shared_from_this(), onOpen = std::move(onOpen)](
                    const beast::error_code& ec) mutable { self->onAccept(ec, onOpen); };
    if (pending.size() == 0) {
      request_.emplace(std::move(header));
      ws_.async_accept(*request_, std::move(done));
      return;
    }
    // Bytes arrived behind the request: hand the request and them to the handshake as one
    // text, so none of them is lost.
    std::ostringstream head;
    head << header;
    handshakeBytes_ = head.str() + beast::buffers_to_string(pending.data());
    ws_.async_accept(net::buffer(handshakeBytes_), std::move(done));
  }

  void onWake() override { pump(); }

  void wakeHere() override { pump(); }

  void startWriter() override {
    if (writerStarted_ || writerDone_) {
      return;
    }
    writerStarted_ = true;
    pingAt_ = Clock::now() + options_.pingPeriod;
    schedule();
    pump();
  }

  void startReader() override {
    if (readerStarted_) {
      return;
    }
    readerStarted_ = true;
    onMessage_ = channel_->messageHandler();
    if (socketClosed_) {
      return endReader(net::error::not_connected);
    }
    std::weak_ptr<Session> weak = this->weak_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) {
        return;
      }
      if (auto self = weak.lock()) {
        self->renewReadDeadline();
      }
    });
    renewReadDeadline();
    schedule();
    doRead();
  }

 private:
  void configure() {
    noExpiry(beast::get_lowest_layer(ws_));
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(bhttp::field::server); }));
    ws_.read_message_max(options_.readLimit);
    ws_.write_buffer_bytes(std::max<std::size_t>(options_.bufferSize, 8));
    ws_.auto_fragment(false);
  }

  void onAccept(const beast::error_code& ec, OpenHandler& onOpen) {
    request_.reset();
    handshakeBytes_.clear();
    handshakeBytes_.shrink_to_fit();
    if (ec) {
      // A request that is no websocket handshake has had its 400; anything else is news.
      if (&ec.category() != &websocket::make_error_code(websocket::error::closed).category() &&
          &ec.category() != &bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
        onError_("websocket: handshake failed: " + ec.message());
      }
      return closeSocket();
    }
    if (onOpen) {
      onOpen(WebSocket(channel_));
    }
  }

  // ---- writer ----

  void pump() {
    if (!writerStarted_ || writerDone_ || writing_) {
      return;
    }
    if (socketClosed_) {
      return finishWriter();
    }
    if (pingDue_) {
      pingDue_ = false;
      return doPing();
    }
    if (auto frame = channel_->takeFrame()) {
      return doWrite(std::move(*frame));
    }
    if (channel_->sendClosed()) {
      return doClose();
    }
  }

  void doWrite(Frame frame) {
    beginWrite();
    writeBuf_ = std::move(frame);
    ws_.text(true);
    const std::string_view bytes = writeBuf_.bytes();
    ws_.async_write(net::buffer(bytes.data(), bytes.size()),
                    [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                      self->onWritten(ec);
                    });
  }

  void doPing() {
    beginWrite();
    ws_.async_ping({}, [self = this->shared_from_this()](const beast::error_code& ec) {
      self->onWritten(ec);
    });
  }

  void doClose() {
    beginWrite();
    closeSent_ = true;
    ws_.async_close(channel_->closeReason(),
                    [self = this->shared_from_this()](const beast::error_code&) {
                      self->endWrite();
                      self->finishWriter();
                    });
  }

  void onWritten(const beast::error_code& ec) {
    endWrite();
    writeBuf_ = Frame{};  // a burst must not leave every idle connection holding memory
    if (ec) {
      return finishWriter();
    }
    pump();
  }

  void finishWriter() {
    if (writerDone_) {
      return;
    }
    writerDone_ = true;
    pingAt_ = kNever;
    closeSocket();
  }

  void beginWrite() {
    writing_ = true;
    writeBy_ = Clock::now() + options_.writeWait;
    schedule();
  }

  void endWrite() {
    writing_ = false;
    writeBy_ = kNever;  // the timer is left as it is: it finds nothing due and moves on
  }

  // ---- the one timer: read deadline, write deadline and ping ----
  //
  // One timer per connection instead of one per duty: it is set for the earliest of the three
  // times, and moved only when a time earlier than the one it is set for appears (a write
  // starting while the timer waits for the next ping). A time moved later (a pong, a write
  // that ended) leaves the timer alone; when it fires early it finds nothing due and is set
  // again. So a busy connection does not touch the timer for every frame.

  void schedule() {
    if (socketClosed_) {
      return;
    }
    const Clock::time_point next = std::min({readBy_, writeBy_, pingAt_});
    if (next == kNever || (timerSet_ && timerAt_ <= next)) {
      return;
    }
    timerSet_ = true;
    timerAt_ = next;
    timer_.expires_at(next);  // a wait still pending ends with operation_aborted
    timer_.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
      if (!ec) {
        self->onTimer();
      }
    });
  }

  void onTimer() {
    timerSet_ = false;
    const Clock::time_point now = Clock::now();
    if (now >= readBy_ || (writing_ && now >= writeBy_)) {
      return closeSocket();  // the pending read or write fails and ends its side
    }
    if (writerStarted_ && !writerDone_ && now >= pingAt_) {
      pingDue_ = true;
      pingAt_ = now + options_.pingPeriod;
      pump();
    }
    schedule();
  }

  // ---- reader ----

  void doRead() {
    ws_.async_read(readBuf_,
                   [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                     self->onRead(ec);
                   });
  }

  void onRead(const beast::error_code& ec) {
    if (ec) {
      return endReader(ec);
    }
    std::string message = beast::buffers_to_string(readBuf_.data());
    readBuf_.consume(readBuf_.size());
    // Beast lets through a text message cut inside a character when its last frame is an
    // empty continuation; passed on, it would reach other pages as text no browser takes.
    if (ws_.got_text() && !platform::IsValidUtf8(message)) {
      return finishReader(WebSocketEnd{false, 0, {}, "text message that is not UTF-8"});
    }
    if (onMessage_) {
      if (auto refused = onMessage_(std::move(message))) {
        return finishReader(WebSocketEnd{false, 0, {}, std::move(*refused)});
      }
    }
    doRead();
  }

  // Later than the timer is set for, so the timer is not touched (see schedule).
  void renewReadDeadline() {
    if (readerEnded_) {
      return;
    }
    readBy_ = Clock::now() + options_.pongWait;
  }

  void endReader(const beast::error_code& ec) {
    if (readerEnded_) {
      return;
    }
    WebSocketEnd end;
    if (ec == websocket::error::closed && !closeSent_) {
      end.peerClosed = true;
      const auto& reason = ws_.reason();
      end.code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      end.reason = std::string(reason.reason.data(), reason.reason.size());
    } else {
      // After our own close frame the peer's answer is the normal end, not news.
      end.error = ec == websocket::error::closed ? "closed by the server" : ec.message();
    }
    finishReader(std::move(end));
  }

  void finishReader(WebSocketEnd end) {
    if (readerEnded_) {
      return;
    }
    readerEnded_ = true;
    readBy_ = kNever;
    onMessage_ = nullptr;
    if (auto onEnd = channel_->takeEndHandler()) {
      onEnd(end);
    }
    closeSocket();
  }

  void closeSocket() {
    if (socketClosed_) {
      return;
    }
    socketClosed_ = true;
    beast::error_code ignored;
    auto& socket = socketOf(beast::get_lowest_layer(ws_));
    socket.shutdown(net::socket_base::shutdown_both, ignored);
    socket.close(ignored);
    timer_.cancel();  // nothing is due on a closed socket; the session need not wait for it
    if (!writing_) {
      finishWriter();
    }
  }

  websocket::stream<Stream> ws_;
  const WebSocketOptions options_;
  const ErrorReporter onError_;  // the server's
  std::shared_ptr<WebSocketChannel> channel_;
  ChannelRegistry* registry_;  // the context's service outlives every session on it
  std::optional<bhttp::request<bhttp::empty_body>> request_;  // during the handshake
  std::string handshakeBytes_;
  // Capped one byte past the read limit: a pending read holds this much rather than a whole
  // TCP frame's room, and a longer message is still refused by the limit (as too big) before
  // the cap is reached.
  beast::flat_buffer readBuf_;
  Frame writeBuf_;
  net::steady_timer timer_;
  Clock::time_point timerAt_{};
  Clock::time_point readBy_ = kNever;   // while reading: the last pong (or the start) + pongWait
  Clock::time_point writeBy_ = kNever;  // while a frame is being written: its start + writeWait
  Clock::time_point pingAt_ = kNever;   // while the writer runs: when the next ping is due
  bool timerSet_ = false;
  WebSocket::MessageHandler onMessage_;
  bool writerStarted_ = false;
  bool writerDone_ = false;
  bool writing_ = false;
  bool pingDue_ = false;
  bool readerStarted_ = false;
  bool readerEnded_ = false;
  bool socketClosed_ = false;
  bool closeSent_ = false;  // the writer began the close handshake
};

template <class Stream>
void acceptTaken(TakenConnectionImpl<Stream>& taken, const WebSocketOptions& options,
                 OpenHandler onOpen) {
  WebSocketOptions held = options;
  // The connection stays counted under the server's caps, and the caller's slot stays taken,
  // for as long as the websocket is open.
  held.keep = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
      options.keep, std::move(taken.ticket));
  auto stream = sessionStream(std::move(taken.stream));
  auto session = std::make_shared<Session<decltype(stream)>>(std::move(stream), held,
                                                            std::move(taken.onError));
  session->accept(std::move(taken.buffer), std::move(taken.header), std::move(onOpen));
}

}  // namespace
}  // namespace detail

WebSocket::WebSocket(std::shared_ptr<detail::WebSocketChannel> channel)
    : channel_(std::move(channel)) {}

SendResult WebSocket::TrySend(std::string item) {
  bool unused = false;
  return channel_->trySend(std::make_shared<const std::string>(std::move(item)), false, unused);
}

WebSocketBatch::WebSocketBatch(std::string item)
    : item_(std::make_shared<const std::string>(std::move(item))) {}

WebSocketBatch::~WebSocketBatch() { Flush(); }

namespace {
// Writers woken per hand-over: small enough that the first frames leave while a fan-out to
// thousands is still being walked, large enough that hand-overs stay few.
constexpr std::size_t kWakeChunk = 128;
}  // namespace

SendResult WebSocketBatch::Offer(const WebSocket& conn) {
  bool needsWake = false;
  std::weak_ptr<detail::WebSocketSessionBase> session;
  const SendResult r = conn.channel_->trySend(item_, true, needsWake, &session);
  if (!needsWake) {
    return r;
  }
  const void* context = conn.channel_->context();
  auto wakes = std::find_if(contexts_.begin(), contexts_.end(),
                            [context](const ContextWakes& w) { return w.context == context; });
  if (wakes == contexts_.end()) {
    wakes = contexts_.insert(contexts_.end(), ContextWakes{context, {}, {}});
  }
  wakes->channels.push_back(conn.channel_);
  wakes->sessions.push_back(std::move(session));
  if (wakes->sessions.size() >= kWakeChunk) {
    handOver(*wakes);
  }
  return r;
}

void WebSocketBatch::Flush() {
  for (ContextWakes& wakes : contexts_) {
    if (!wakes.sessions.empty()) {
      handOver(wakes);
    }
  }
}

void WebSocketBatch::handOver(ContextWakes& wakes) {
  // One cross-thread hand-over for the lot; any channel still attached can post it.
  for (const auto& c : wakes.channels) {
    if (c->postWakes(wakes.sessions)) {
      break;
    }
  }
  wakes.channels.clear();
  wakes.sessions.clear();
}

void WebSocket::CloseSend(std::uint16_t code, std::string reason) {
  channel_->closeSend(code, std::move(reason));
}

void WebSocket::StartWriter() {
  channel_->postToSession([](detail::WebSocketSessionBase& s) { s.startWriter(); });
}

void WebSocket::StartReader(MessageHandler onMessage, EndHandler onEnd) {
  // Kept by the channel, not the posted step: if the context dies before the step runs, the
  // session's teardown still finds the end handler.
  channel_->setHandlers(std::move(onMessage), std::move(onEnd));
  channel_->postToSession([](detail::WebSocketSessionBase& s) { s.startReader(); });
}

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The "host[:port]" of an origin as a browser sends it: scheme "://" host, an optional port of
// digits, nothing else. A lenient URL parse would take "http://h:1:80" or "http://h:x" for h's.
std::optional<std::string_view> originHostAndPort(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      std::isalpha(static_cast<unsigned char>(origin.front())) == 0) {
    return std::nullopt;
  }
  const auto scheme = origin.substr(0, sep);
  const bool schemeOk = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
  const auto authority = origin.substr(sep + 3);
  if (!schemeOk || authority.empty()) {
    return std::nullopt;
  }
  std::string_view host = authority;
  std::string_view rest;
  if (authority.front() == '[') {  // an IPv6 literal
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    const bool literalOk = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    });
    if (!literalOk) return std::nullopt;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), hostChar)) return std::nullopt;
  }
  if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) {
    return std::nullopt;
  }
  return authority;
}

}  // namespace

bool SameOrigin(const Request& r) {
  const auto origin = r.AllHeaders().Get("Origin");
  if (!origin) {
    return true;
  }
  const auto hostAndPort = originHostAndPort(*origin);
  return hostAndPort && EqualsIgnoreCase(*hostAndPort, r.Header("Host"));
}

Response UpgradeWebSocket(const Request& r, const WebSocketOptions& options, OpenHandler onOpen) {
  if (!SameOrigin(r)) {
    return Response::Error(403, "Forbidden");
  }
  Response res(101);
  res.TakeOver([options, onOpen = std::move(onOpen)](
                   std::unique_ptr<TakenConnection> taken) mutable {
    using PlainTaken = detail::TakenConnectionImpl<detail::PlainStream>;
    using TlsTaken = detail::TakenConnectionImpl<detail::TlsStream>;
    if (auto* plain = dynamic_cast<PlainTaken*>(taken.get())) {
      return detail::acceptTaken(*plain, options, std::move(onOpen));
    }
    if (auto* tls = dynamic_cast<TlsTaken*>(taken.get())) {
      return detail::acceptTaken(*tls, options, std::move(onOpen));
    }
    // Only the server makes taken connections, so there is no reporter of its own to use here.
    WriteErrorLine("websocket: the connection cannot be taken over");
  });
  return res;
}

}  // namespace platform::http
