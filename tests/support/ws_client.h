// A websocket client for tests, on Beast: connects to a server on 127.0.0.1, runs the
// handshake with the given headers, and keeps reading on a thread of its own (unless asked to
// hold off) so that tests take messages with a time limit. Pings are answered by the library
// while it reads. Plain, or TLS when given the CA file to trust.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace orvalis::testing {

struct WsEvent {
  enum class Kind { Message, Closed, Error, Timeout } kind = Kind::Timeout;
  std::string text;   // the message, or the error
  int closeCode = 0;  // for Closed: the server's code, 1005 when its close frame had none
};

struct WsConnectError {
  int status = 0;  // the HTTP status of a refused handshake, 0 when it failed otherwise
  std::string text;
};

struct WsOptions {
  bool readAtOnce = true;     // false: nothing is read until StartReading
  int receiveBufferBytes = 0;  // a small socket buffer makes a client that never reads stall fast
  std::string caFile;          // set: TLS, the server's certificate checked against it
};

class WsClient {
 public:
  static std::expected<std::unique_ptr<WsClient>, WsConnectError> Connect(
      std::uint16_t port, const std::string& target, const HeaderList& headers = {},
      WsOptions options = {});

  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends one text message; false when the connection failed.
  bool Send(std::string_view text);
  // The next thing the connection saw; Timeout when nothing came in time. After Closed or
  // Error every call returns that again.
  WsEvent Next(std::chrono::milliseconds wait = std::chrono::seconds(5));
  void StartReading();
  // Bytes the server has sent that wait unread in this side's socket.
  std::size_t BytesWaiting();
  // Sends a close frame with the code (1000 normal, 1001 going away ...).
  void Close(int code = 1000);

  struct Impl;

 private:
  WsClient(std::unique_ptr<Impl> impl, std::shared_ptr<void> ioc, std::shared_ptr<void> tls = {});
  // The I/O and TLS contexts go after the stream that uses them.
  std::shared_ptr<void> ioc_;
  std::shared_ptr<void> tls_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalis::testing
