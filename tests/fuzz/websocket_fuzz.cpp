// Fuzzes the websocket frame reader as a server session sets it up (the same message limit, no
// automatic fragmenting). The input's first byte chooses the check:
//  - even: the rest is what a client sends after the handshake, read whole, byte by byte and in
//    pieces of a size the input gives. All three give the same messages and the same end; text
//    messages are UTF-8 (see cutAtTheEnd); a close frame ends the reading with a code a peer
//    may send.
//  - odd: the rest is a message that our writer sends as text (or as binary when it is no
//    UTF-8) and a client writes back masked, then a close with a code and reason taken from the
//    input; each side reads back exactly what the other wrote.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using TestStream = beast::test::stream;

constexpr std::size_t kReadLimit = 512;  // the server's default message limit

using fuzzing::check;

// A strict UTF-8 check (RFC 3629: no overlongs, no surrogates, nothing past U+10FFFF), written
// apart from Beast's own.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Valid but for one character cut short at the end: Beast 1.81 lets that through when the
// message's last frame is an empty continuation.
bool cutAtTheEnd(std::string_view s) {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto lead = static_cast<unsigned char>(s[s.size() - k]);
    if (lead >= 0xc2 && lead <= 0xf4 && validUtf8(s.substr(0, s.size() - k))) {
      return true;
    }
  }
  return false;
}

// Close codes a peer may send (RFC 6455 section 7.4; Beast still counts 1014 as reserved).
bool sendableCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

bhttp::request<bhttp::empty_body> upgradeRequest() {
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/api/websocket", 11);
  req.set(bhttp::field::host, "localhost");
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(bhttp::field::sec_websocket_version, "13");
  return req;
}

template <class Ws>
void configure(Ws& ws) {
  ws.read_message_max(kReadLimit);
  ws.auto_fragment(false);
}

// The messages a server reads from the client's bytes, as text, and how the reading ended.
std::string serverReads(std::string_view bytes, std::size_t readSize) {
  net::io_context ioc;
  TestStream local(ioc);
  TestStream remote(ioc);
  local.connect(remote);
  websocket::stream<TestStream&> ws(local);
  configure(ws);
  beast::error_code ec;
  ws.accept(upgradeRequest(), ec);
  check(!ec);
  local.read_size(readSize);
  local.append(bytes);
  local.close_remote();  // the client sends nothing more
  std::string out;
  for (int n = 0; n < 64; ++n) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) {
      break;
    }
    const std::string message = beast::buffers_to_string(buf.data());
    check(message.size() <= kReadLimit);
    if (ws.got_text()) {
      check(validUtf8(message) || cutAtTheEnd(message));
    }
    out += (ws.got_text() ? "t" : "b") + std::to_string(message.size()) + ":" + message + "\n";
  }
  out += "end: " + ec.message();
  if (ec == websocket::error::closed) {
    const auto& reason = ws.reason();
    const auto code = static_cast<std::uint16_t>(reason.code);
    // Beast takes codes from 5000 up too, which RFC 6455 leaves undefined: the session only
    // reports them.
    check(code == 0 || sendableCode(code) || code >= 5000);
    check(reason.reason.size() <= 123);
    check(validUtf8(std::string_view(reason.reason.data(), reason.reason.size())));
    out += " " + std::to_string(code) + " " + std::string(reason.reason.data(), reason.reason.size());
  }
  return out;
}

void readFrames(std::string_view bytes, std::size_t piece) {
  const std::string whole = serverReads(bytes, 1 << 20);
  check(whole == serverReads(bytes, 1));
  check(whole == serverReads(bytes, piece));
}

// Our writer's message read back by a client, the client's echo read back by us, then a close.
void roundTrip(std::string_view input) {
  const std::uint16_t code =
      input.size() >= 2 ? static_cast<std::uint16_t>(static_cast<unsigned char>(input[0]) << 8 |
                                                      static_cast<unsigned char>(input[1]))
                        : 1000;
  const std::string message(input.substr(std::min<std::size_t>(input.size(), 2)));
  const bool text = validUtf8(message);

  net::io_context ioc;
  TestStream serverSide(ioc);
  TestStream clientSide(ioc);
  serverSide.connect(clientSide);
  websocket::stream<TestStream&> server(serverSide);
  websocket::stream<TestStream&> client(clientSide);
  configure(server);
  client.read_message_max(1 << 20);
  beast::error_code accepted = net::error::would_block;
  beast::error_code shaken = net::error::would_block;
  server.async_accept([&](beast::error_code ec) { accepted = ec; });
  client.async_handshake("localhost", "/api/websocket", [&](beast::error_code ec) { shaken = ec; });
  ioc.run();
  check(!accepted && !shaken);

  beast::error_code ec;
  server.text(text);
  server.write(net::buffer(message), ec);
  check(!ec);
  beast::flat_buffer got;
  client.read(got, ec);
  check(!ec);
  check(client.got_text() == text);
  check(beast::buffers_to_string(got.data()) == message);

  client.text(text);
  client.write(net::buffer(message), ec);
  check(!ec);
  beast::flat_buffer echoed;
  server.read(echoed, ec);
  if (message.size() > kReadLimit) {
    check(ec == websocket::error::message_too_big);
    return;
  }
  check(!ec);
  check(server.got_text() == text);
  check(beast::buffers_to_string(echoed.data()) == message);

  if (!sendableCode(code)) {
    return;
  }
  const std::string reason = text ? message.substr(0, 123) : std::string("bye");
  if (!validUtf8(reason)) {
    return;  // cut inside a character
  }
  // The server's close waits for the client's answer, which the client's read sends.
  beast::error_code closed = net::error::would_block;
  beast::error_code read = net::error::would_block;
  beast::flat_buffer none;
  server.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                     [&](beast::error_code e) { closed = e; });
  client.async_read(none, [&](beast::error_code e, std::size_t) { read = e; });
  ioc.restart();
  ioc.run();
  check(!closed);
  check(read == websocket::error::closed);
  check(static_cast<std::uint16_t>(client.reason().code) == code);
  const auto& said = client.reason().reason;
  check(std::string_view(said.data(), said.size()) == reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    readFrames(rest, 2 + (data[0] >> 1) % 15);
  } else {
    roundTrip(rest);
  }
  return 0;
}
