// Server-side websockets over a connection that the HTTP layer hands over after the handler:
// the same-origin check, the handshake, and per connection one reader and one writer running on
// the connection's own I/O strand with a bounded queue of outgoing text items. Owners (the
// notification hub, the project relay) talk to a connection only through the WebSocket handle,
// which never blocks and stays safe to use after the connection or the server is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

struct WebSocketOptions {
  std::size_t readLimit = 512;      // largest message a client may send; more ends the connection
  std::size_t bufferSize = 1024;    // write buffer of the stream
  std::size_t queueCapacity = 256;  // outgoing items waiting for the writer
  std::chrono::milliseconds writeWait{std::chrono::seconds(10)};   // deadline of each write
  std::chrono::milliseconds pongWait{std::chrono::seconds(60)};    // read deadline; pongs renew it
  std::chrono::milliseconds pingPeriod{std::chrono::seconds(54)};  // between pings
  // Held until the connection ends: a slot of a per-user cap, released with it.
  std::shared_ptr<void> keep;
};

// How the reader stopped. `peerClosed` with the peer's close code (1005 when its close frame
// carried none); otherwise `error` says what failed (time-out, oversized message, network, or
// the message handler's reason to end the connection).
struct WebSocketEnd {
  bool peerClosed = false;
  int code = 0;
  std::string reason;
  std::string error;
};

enum class SendResult {
  Queued,
  Full,    // the queue already held its capacity: the item was not queued
  Closed,  // the queue was closed, or the connection is gone
};

namespace detail {
class WebSocketChannel;
class WebSocketSessionBase;
}

// A handle on one upgraded connection. Copies share the connection; every call is thread-safe.
class WebSocket {
 public:
  // Returns why the connection must end (the reader then stops as after a failed read, with
  // the reason as its error), or none to go on reading.
  using MessageHandler = std::function<std::optional<std::string>(std::string message)>;
  using EndHandler = std::function<void(const WebSocketEnd& end)>;

  explicit WebSocket(std::shared_ptr<detail::WebSocketChannel> channel);

  // Queues one text item without waiting. Items waiting together go out in one frame, joined
  // by line feeds.
  SendResult TrySend(std::string item);
  // Closes the queue: what is queued is still written, then a close frame ends the connection,
  // with no payload, or with `code` and `reason` when a code is given (1001 "going away" when
  // the server stops). Later calls do nothing.
  void CloseSend(std::uint16_t code = 0, std::string reason = {});
  // Starts the writer: the queued items, a ping every pingPeriod, the close frame.
  void StartWriter();
  // Starts the reader: each message as received goes to onMessage; onEnd runs once, when the
  // reader has stopped (also when the server is torn down under it), and the socket is closed.
  void StartReader(MessageHandler onMessage, EndHandler onEnd);

  // Identity of the connection, for registries.
  const void* Key() const { return channel_.get(); }

 private:
  friend class WebSocketBatch;
  std::shared_ptr<detail::WebSocketChannel> channel_;
};

// One item offered to many connections, shared rather than copied. Each Offer queues at once,
// like TrySend; the writers are woken in hand-overs of many connections of one I/O thread
// each, the first ones while later connections are still being offered to (so writing starts
// before a large fan-out has been walked), the rest when the batch is flushed (at the latest
// when it is destroyed).
class WebSocketBatch {
 public:
  explicit WebSocketBatch(std::string item);
  ~WebSocketBatch();
  WebSocketBatch(const WebSocketBatch&) = delete;
  WebSocketBatch& operator=(const WebSocketBatch&) = delete;

  SendResult Offer(const WebSocket& conn);
  void Flush();

 private:
  // The writers of one I/O context still to be woken, and their channels, any of which can
  // post the hand-over to that context.
  struct ContextWakes {
    const void* context = nullptr;
    std::vector<std::shared_ptr<detail::WebSocketChannel>> channels;
    std::vector<std::weak_ptr<detail::WebSocketSessionBase>> sessions;
  };
  void handOver(ContextWakes& wakes);

  std::shared_ptr<const std::string> item_;
  std::vector<ContextWakes> contexts_;  // a few I/O threads: searched in turn
};

using OpenHandler = std::function<void(WebSocket connection)>;

// Whether the request may be upgraded: no Origin header, or an Origin URL whose host and port
// equal the Host header without regard to ASCII case. An Origin that does not parse is refused.
bool SameOrigin(const Request& r);

// The answer of a websocket route: 403 "Forbidden" when SameOrigin refuses; otherwise the
// connection is taken over after the answer, the handshake runs, and onOpen gets the
// connection on its I/O thread (reader and writer not started yet). Header fields that
// middleware adds to this answer are not part of the 101 answer. A request that is not a
// valid websocket handshake is answered by the handshake with 400 and calls nothing; other
// handshake failures are logged.
Response UpgradeWebSocket(const Request& r, const WebSocketOptions& options, OpenHandler onOpen);

}  // namespace platform::http
