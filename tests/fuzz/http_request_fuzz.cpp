// Fuzzes the reading of a request as a connection does it: Beast's header parser, our framing
// rules and the request target, then the body (by its length or chunked) into memory. The
// input is read whole and again in pieces whose sizes the input decides: both must give the
// same request, the same body and the same refusal. What is accepted must hold what RFC 9112
// allows: a token method, a target without blanks or controls, HTTP/1.0 or 1.1, token field
// names, field values without CR, LF or NUL, one Host in HTTP/1.1, and never both a length and
// a transfer coding.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/detail/framing.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "fuzz_check.h"

namespace {

namespace bhttp = boost::beast::http;
namespace net = boost::asio;

constexpr std::uint64_t kBodyLimit = 4096;
// Above any input the fuzzer makes: Beast counts its header limit from the end of the request
// line when the header comes in one piece and from its start otherwise, so near the limit the
// two readings differ by design.
constexpr std::uint32_t kHeaderLimit = 1 << 16;

using fuzzing::check;

constexpr std::uint32_t kByteByByte = 0xffffffffu;

// Hands the input out in pieces of 1 to 16 bytes drawn from seed (0: all at once; kByteByByte:
// one byte at a time).
class Pieces {
 public:
  Pieces(std::string_view input, std::uint32_t seed) : rest_(input), seed_(seed) {}
  bool Empty() const { return rest_.empty(); }
  std::string_view Next() {
    std::size_t n = rest_.size();
    if (seed_ == kByteByByte) {
      n = 1;
    } else if (seed_ != 0) {
      seed_ ^= seed_ << 13;
      seed_ ^= seed_ >> 17;
      seed_ ^= seed_ << 5;
      n = std::min<std::size_t>(n, 1 + seed_ % 16);
    }
    const auto piece = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return piece;
  }

 private:
  std::string_view rest_;
  std::uint32_t seed_;
};

// Puts what is buffered into the parser until it has the header (headerOnly) or the whole
// message, needs more, or fails; the buffer keeps what the parser has not taken.
template <class Parser>
boost::beast::error_code feed(Parser& parser, std::string& buffered, Pieces& pieces,
                              bool headerOnly) {
  for (;;) {
    boost::beast::error_code ec;
    if (!buffered.empty()) {
      const auto used = parser.put(net::buffer(buffered), ec);
      buffered.erase(0, used);
      if (ec && ec != bhttp::error::need_more) {
        return ec;
      }
      if (parser.is_done() || (headerOnly && parser.is_header_done())) {
        return {};
      }
      if (!ec && used > 0) {
        continue;
      }
    }
    if (pieces.Empty()) {
      return bhttp::error::need_more;
    }
    buffered.append(pieces.Next());
  }
}

bool isTchar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return true;
  if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTchar(c)) return false;
  }
  return true;
}

// What RFC 9112 lets through, checked on a header we accepted.
void checkAccepted(const bhttp::request_header<>& msg) {
  check(isToken(msg.method_string()));
  const auto target = msg.target();
  check(!target.empty());
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    check(u > 0x20 && u != 0x7f);
  }
  check(msg.version() == 10 || msg.version() == 11);
  std::size_t hosts = 0;
  bool length = false;
  bool coding = false;
  for (const auto& f : msg) {
    check(isToken(f.name_string()));
    check(platform::http::IsToken(f.name_string()));
    for (char c : f.value()) {
      check(c != '\r' && c != '\n' && c != '\0');
    }
    // A value never starts or ends with blanks: they are the separator, not the value.
    if (!f.value().empty()) {
      check(f.value().front() != ' ' && f.value().front() != '\t');
      check(f.value().back() != ' ' && f.value().back() != '\t');
    }
    hosts += f.name() == bhttp::field::host;
    length |= f.name() == bhttp::field::content_length;
    coding |= f.name() == bhttp::field::transfer_encoding;
  }
  check(hosts <= 1);
  check(msg.version() < 11 || hosts == 1);
  check(!(length && coding));
}

std::string describeHeader(const bhttp::request_header<>& msg, bool keepAlive) {
  std::string out = std::string(msg.method_string()) + " " + std::string(msg.target()) + " " +
                    std::to_string(msg.version()) + "\n";
  for (const auto& f : msg) {
    out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
  }
  out += keepAlive ? "keep-alive\n" : "close\n";
  return out;
}

// The requests of the input one after the other, as text, up to the first refusal.
std::string readRequests(std::string_view input, std::uint32_t seed) {
  Pieces pieces(input, seed);
  std::string buffered;
  std::string out;
  for (int n = 0; n < 4 && !(buffered.empty() && pieces.Empty()); ++n) {
    bhttp::request_parser<bhttp::empty_body> head;
    head.header_limit(kHeaderLimit);
    head.body_limit(boost::none);
    head.eager(false);
    // Beast may refuse a bad start line at once or only once more of it has come, depending
    // on how the bytes came: a header cut off by the end of the input counts as refused, since
    // the connection refuses it when its time or its limit runs out.
    if (const auto ec = feed(head, buffered, pieces, true); ec) {
      return out + "header refused";
    }
    const auto& msg = head.get();
    if (!platform::http::detail::FramingOk(msg)) {
      return out + "framing refused";
    }
    platform::http::Headers headers;
    for (const auto& f : msg) {
      headers.AppendRaw(std::string(f.name_string()), std::string(f.value()));
    }
    auto req = platform::http::Request::Make(std::string(msg.method_string()),
                                             std::string(msg.target()), std::move(headers));
    if (!req) {
      return out + "target refused";
    }
    checkAccepted(msg);
    out += describeHeader(msg, head.keep_alive()) + req->Path() + "?" + std::string(req->RawQuery()) + "\n";
    const auto length = head.content_length();
    if (length && *length > kBodyLimit) {
      return out + "too large";
    }
    const bool chunked = head.chunked();
    bhttp::request_parser<bhttp::string_body> body(std::move(head));
    body.body_limit(kBodyLimit);
    if (!body.is_done()) {
      // As for the header: a body cut off by the end of the input is refused in the end, and
      // Beast may count a long chunk line against the limit before it has all of it.
      if (const auto ec = feed(body, buffered, pieces, false); ec) {
        return out + "body refused";
      }
    }
    const auto& got = body.get();
    check(body.is_done());
    check(!length || got.body().size() == *length);
    check(got.body().size() <= kBodyLimit);
    check(chunked || length || got.body().empty());
    out += std::to_string(got.body().size()) + ":" + got.body() + "\n";
    if (!body.keep_alive()) {
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::uint32_t seed = static_cast<std::uint32_t>(size) * 2654435761u | 1u;
  const std::string whole = readRequests(input, 0);
  if (std::getenv("FUZZ_SHOW") != nullptr) {  // to see why a saved input fails
    std::fprintf(stderr, "whole:\n%s\nsplit:\n%s\nbyte by byte:\n%s\n", whole.c_str(),
                 readRequests(input, seed).c_str(), readRequests(input, kByteByByte).c_str());
  }
  check(whole == readRequests(input, seed));
  check(whole == readRequests(input, kByteByByte));
  return 0;
}
