// A bare TCP client on 127.0.0.1 that sends bytes exactly as given, in the pieces given: for
// malformed, cut-off or slow HTTP that no well-behaved client sends. Every read has a deadline,
// so a server that never answers fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace orvalis::testing {

class RawConn {
 public:
  // Connects to the port, from another loopback source address when `from` is given, with a
  // receive buffer of `rcvbuf` bytes when positive (a client that reads slowly).
  explicit RawConn(std::uint16_t port, const char* from = nullptr, int rcvbuf = 0);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  // Every byte, or false once the connection refuses more.
  bool Send(std::string_view bytes);
  // Hangs up now (the destructor does too).
  void Close();

  // What arrives until the server closes or `wait` passes; closed tells which.
  std::string ReadAll(std::chrono::milliseconds wait, bool* closed = nullptr);
  // The first answer's head, read until its blank line (or a close or `wait`).
  std::string ReadHead(std::chrono::milliseconds wait = std::chrono::seconds(2));
  // One answer, its body read by its Content-Length; status 0 when the connection ends (or
  // `wait` passes) first.
  HttpResponse Read(std::chrono::milliseconds wait = std::chrono::seconds(60));

 private:
  // Appends what one read brings before `end`; false on a close, an error or the deadline.
  bool fill(std::chrono::steady_clock::time_point end, bool* closed = nullptr);

  int fd_ = -1;
  bool connected_ = false;
  std::string buffered_;
};

// The status of an answer head ("HTTP/1.1 413 ..."), 0 when it is none.
int StatusOf(std::string_view answer);

// Sends the bytes on a new connection (which must open) and hangs up at once, however much
// the server took.
void SendAndHangUp(std::uint16_t port, std::string_view bytes);

// Sends a request head alone on a new connection; the status of the answer (0: none in 5 s).
int StatusOfHead(std::uint16_t port, std::string_view head);

}  // namespace orvalis::testing
