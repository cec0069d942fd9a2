/*
 * Connect opens a loopback TCP or TLS connection and runs the TLS and WebSocket handshakes
 * synchronously on the caller's thread; only then does one I/O thread start running the
 * io_context. From there, socket work runs on that thread: each frame read becomes a WsEvent
 * queued under the mutex, while Send and Close post their work there and block until it completes
 * or ten seconds pass. Next waits on the condition variable for that queue.
 */
#include "support/ws_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sys/ioctl.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace orvalis::testing {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// What the client does, whatever the stream under it.
struct WsClient::Impl {
  virtual ~Impl() = default;
  virtual void startReading() = 0;
  virtual bool send(std::string text) = 0;
  virtual void close(int code) = 0;
  virtual int socket() = 0;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<WsEvent> events;
  bool ended = false;

  void push(WsEvent e) {
    {
      const std::lock_guard lock(mutex);
      if (ended) {
        return;
      }
      // After the first Closed or Error event the queue is ended and every later event is dropped,
      // so a connection reports at most one end.
      ended = e.kind != WsEvent::Kind::Message;
      events.push_back(std::move(e));
    }
    arrived.notify_all();
  }
};

namespace {

template <class Stream>
struct StreamImpl final : WsClient::Impl {
  net::io_context& ioc;
  websocket::stream<Stream> ws;
  std::thread thread;
  beast::flat_buffer buffer;
  bool reading = false;

  template <class... Args>
  explicit StreamImpl(net::io_context& c, Args&&... args)
      : ioc(c), ws(std::forward<Args>(args)...) {}

  ~StreamImpl() override {
    // Stopping drops the pending operations; the socket closes with the stream, which the
    // server sees as the peer going away.
    ioc.stop();
    if (thread.joinable()) {
      thread.join();
    }
  }

  void run() {
    thread = std::thread([this] {
      auto guard = net::make_work_guard(ioc);  // runs until the destructor stops it
      ioc.run();
    });
  }

  void doRead() {
    // Each completed read queues one event and re-arms itself only after a message, so one read is
    // pending at a time until the connection ends.
    ws.async_read(buffer, [this](const beast::error_code& ec, std::size_t) {
      if (ec == websocket::error::closed) {
        // A close frame without a status is reported as 1005, the code WebSocket reserves for that
        // case.
        const int code = ws.reason().code == websocket::close_code::none
                             ? 1005
                             : static_cast<int>(ws.reason().code);
        return push(WsEvent{WsEvent::Kind::Closed, {}, code});
      }
      if (ec) {
        return push(WsEvent{WsEvent::Kind::Error, ec.message(), 0});
      }
      push(WsEvent{WsEvent::Kind::Message, beast::buffers_to_string(buffer.data()), 0});
      // Emptying the buffer keeps the next message from being appended to this one.
      buffer.consume(buffer.size());
      doRead();
    });
  }

  int socket() override { return beast::get_lowest_layer(ws).native_handle(); }

  void startReading() override {
    // Posted so that reading is only touched on the I/O thread; a second call finds it set and
    // starts nothing.
    net::post(ioc, [this] {
      if (!reading) {
        reading = true;
        doRead();
      }
    });
  }

  // Starts an asynchronous operation on the I/O thread and waits for its completion.
  template <class Start>
  bool await(Start start) {
    // The promise is shared with the handler, so a completion that arrives after the ten-second
    // wait has returned false still sets a live promise.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    net::post(ioc, [start = std::move(start), done]() mutable {
      start([done](bool ok) { done->set_value(ok); });
    });
    return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
           result.get();
  }

  bool send(std::string text) override {
    // The shared pointer captured by the write handler keeps the text alive until the write
    // completes.
    auto message = std::make_shared<std::string>(std::move(text));
    return await([this, message](auto done) {
      ws.text(true);
      ws.async_write(net::buffer(*message),
                     [message, done](const beast::error_code& ec, std::size_t) { done(!ec); });
    });
  }

  void close(int code) override {
    await([this, code](auto done) {
      ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                     [done](const beast::error_code& ec) { done(!ec); });
    });
  }
};

std::optional<std::string> openSocket(tcp::socket& sock, std::uint16_t port,
                                      const WsOptions& options) {
  beast::error_code ec;
  sock.open(tcp::v4(), ec);
  if (!ec && options.receiveBufferBytes > 0) {
    // Set before connecting, since TCP fixes its window scale during the connect handshake.
    sock.set_option(net::socket_base::receive_buffer_size(options.receiveBufferBytes), ec);
  }
  if (!ec) {
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  }
  if (ec) {
    return "connect: " + ec.message();
  }
  return std::nullopt;
}

template <class Stream>
std::optional<WsConnectError> handshake(websocket::stream<Stream>& ws, std::uint16_t port,
                                        const std::string& target, const HeaderList& headers) {
  // Messages up to 64 MiB (64 << 20 = 67108864 bytes) are accepted.
  ws.read_message_max(64u << 20);
  // Each given header is set on the upgrade request, replacing any of the same name.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) {
      req.set(name, value);
    }
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) {
    // The status the server answered is returned with the error, so a refused upgrade can be
    // checked by code.
    return WsConnectError{static_cast<int>(res.result_int()), ec.message()};
  }
  return std::nullopt;
}

}  // namespace

WsClient::WsClient(std::unique_ptr<Impl> impl, std::shared_ptr<void> ioc, std::shared_ptr<void> tls)
    : ioc_(std::move(ioc)), tls_(std::move(tls)), impl_(std::move(impl)) {}

WsClient::~WsClient() = default;

std::expected<std::unique_ptr<WsClient>, WsConnectError> WsClient::Connect(
    std::uint16_t port, const std::string& target, const HeaderList& headers, WsOptions options) {
  auto ioc = std::make_shared<net::io_context>();
  if (options.caFile.empty()) {
    // The first io_context is kept for posting; the second is forwarded to build the socket inside
    // the WebSocket stream.
    auto impl = std::make_unique<StreamImpl<tcp::socket>>(*ioc, *ioc);
    if (auto err = openSocket(impl->ws.next_layer(), port, options)) {
      return std::unexpected(WsConnectError{0, *err});
    }
    if (auto err = handshake(impl->ws, port, target, headers)) {
      return std::unexpected(*err);
    }
    // Without readAtOnce nothing is read until StartReading, so incoming data stays in the socket,
    // where BytesWaiting can count it.
    impl->run();
    if (options.readAtOnce) {
      impl->startReading();
    }
    return std::unique_ptr<WsClient>(new WsClient(std::move(impl), std::move(ioc)));
  }
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  tls->load_verify_file(options.caFile, ec);
  if (ec) {
    return std::unexpected(WsConnectError{0, "tls: " + ec.message()});
  }
  // The server's certificate must chain to the given CA file and, by the callback set below, name
  // 127.0.0.1.
  tls->set_verify_mode(ssl::verify_peer);
  auto impl = std::make_unique<StreamImpl<ssl::stream<tcp::socket>>>(*ioc, *ioc, *tls);
  if (auto err = openSocket(impl->ws.next_layer().next_layer(), port, options)) {
    return std::unexpected(WsConnectError{0, *err});
  }
  impl->ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  impl->ws.next_layer().handshake(ssl::stream_base::client, ec);
  if (ec) {
    return std::unexpected(WsConnectError{0, "tls: " + ec.message()});
  }
  if (auto err = handshake(impl->ws, port, target, headers)) {
    return std::unexpected(*err);
  }
  impl->run();
  if (options.readAtOnce) {
    impl->startReading();
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl), std::move(ioc), std::move(tls)));
}

bool WsClient::Send(std::string_view text) { return impl_->send(std::string(text)); }

WsEvent WsClient::Next(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  // Returns once the queue holds an event or after wait; on timeout a default-constructed WsEvent
  // comes back.
  impl_->arrived.wait_for(lock, wait, [this] { return !impl_->events.empty(); });
  if (impl_->events.empty()) {
    return WsEvent{};
  }
  WsEvent e = impl_->events.front();
  // Only messages are removed; a Closed or Error event stays in front, so every later call returns
  // it again.
  if (e.kind == WsEvent::Kind::Message) {
    impl_->events.pop_front();
  }
  return e;
}

void WsClient::StartReading() { impl_->startReading(); }

void WsClient::Close(int code) { impl_->close(code); }

std::size_t WsClient::BytesWaiting() {
  int waiting = 0;
  // FIONREAD counts bytes the kernel holds unread, encrypted ones when TLS is used; a failed call
  // gives 0.
  if (::ioctl(impl_->socket(), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::size_t>(waiting);
}

}  // namespace orvalis::testing
