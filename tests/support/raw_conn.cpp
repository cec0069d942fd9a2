/*
 * Wraps one blocking loopback socket with its own receive buffer: fill appends one recv at a time
 * under a deadline, and ReadAll, ReadHead and Read take from the front of that buffer. Whatever
 * they leave stays there for the next read. The free helpers each open a short-lived RawConn.
 */
#include "support/raw_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

namespace orvalis::testing {

RawConn::RawConn(std::uint16_t port, const char* from, int rcvbuf)
    : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  if (rcvbuf > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  // Nagle's algorithm is turned off so each Send leaves at once instead of being merged with the
  // next.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The source port stays 0, so the system picks one for the given address.
  if (from != nullptr) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&src), sizeof src);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Failures of the options or the bind go unchecked; only connect decides Connected().
  connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial sends
    // loop on the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConn::fill(std::chrono::steady_clock::time_point end, bool* closed) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  pollfd p{fd_, POLLIN, 0};
  // A passed deadline, a poll timeout or a poll error counts as not closed.
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
    if (closed != nullptr) *closed = false;
    return false;
  }
  char buf[16 * 1024];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // recv returning 0 means the peer closed; a receive error counts as closed too.
  if (n <= 0) {
    if (closed != nullptr) *closed = true;
    return false;
  }
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawConn::ReadAll(std::chrono::milliseconds wait, bool* closed) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (fill(end, closed)) {
  }
  // Returns everything buffered, including bytes left by earlier ReadHead or Read calls, and
  // empties the buffer.
  return std::exchange(buffered_, {});
}

std::string RawConn::ReadHead(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  std::size_t blank = 0;
  while ((blank = buffered_.find("\r\n\r\n")) == std::string::npos && fill(end)) {
  }
  // With no blank line in time, all that arrived is returned; otherwise the head ends with its
  // blank line and the rest stays buffered.
  const std::size_t take = blank == std::string::npos ? buffered_.size() : blank + 4;
  std::string head = buffered_.substr(0, take);
  buffered_.erase(0, take);
  return head;
}

namespace {

HeaderList parseHeaders(std::string_view lines) {
  HeaderList headers;
  while (!lines.empty()) {
    // The last line may lack CRLF, so both the line end and the skip are bounded by the size.
    const std::size_t eol = std::min(lines.find("\r\n"), lines.size());
    const std::string_view line = lines.substr(0, eol);
    const std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    lines.remove_prefix(std::min(eol + 2, lines.size()));
  }
  return headers;
}

}  // namespace

HttpResponse RawConn::Read(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  HttpResponse res;
  std::size_t blank = 0;
  while ((blank = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(end)) {
      return res;
    }
  }
  const std::string_view head(buffered_.data(), blank);
  const std::size_t firstEol = head.find("\r\n");
  res.status = StatusOf(head);
  res.headers =
      parseHeaders(firstEol == std::string_view::npos ? "" : head.substr(firstEol + 2));
  const std::string length = res.Header("Content-Length");
  // Without Content-Length the body is empty.
  const std::size_t want = length.empty() ? 0 : std::stoul(length);
  buffered_.erase(0, blank + 4);
  while (buffered_.size() < want) {
    if (!fill(end)) {
      res.status = 0;
      return res;
    }
  }
  // Bytes past this body stay buffered, so a second answer on the connection is read by the next
  // Read.
  res.body = buffered_.substr(0, want);
  buffered_.erase(0, want);
  return res;
}

int StatusOf(std::string_view answer) {
  // Twelve characters are needed: the nine of "HTTP/1.1 " and three digits; "HTTP/1.1 413 Payload"
  // gives 413.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) {
    return 0;
  }
  return std::stoi(std::string(answer.substr(9, 3)));
}

void SendAndHangUp(std::uint16_t port, std::string_view bytes) {
  RawConn conn(port);
  ASSERT_TRUE(conn.Connected());
  // Send's result is ignored; the destructor closes the connection on return.
  conn.Send(bytes);
}

int StatusOfHead(std::uint16_t port, std::string_view head) {
  RawConn conn(port);
  if (!conn.Connected() || !conn.Send(head)) return 0;
  return StatusOf(conn.ReadHead(std::chrono::seconds(5)));
}

}  // namespace orvalis::testing
