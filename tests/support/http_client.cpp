/*
 * Sends one request at a time over a connection that Impl keeps open between calls. Send builds
 * the request, once connects lazily (plain TCP, or TLS when a CA file was given), and exchange
 * writes it and parses the answer within kAnswerTime. Failures come back as status 0 with the
 * error text in the body.
 */
#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvalis::testing {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Header names compare without case, as HTTP defines them.
bool sameName(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// A server that never answers fails the test that asked, instead of hanging it.
constexpr std::chrono::seconds kAnswerTime{120};

struct NoAnswer : std::runtime_error {
  NoAnswer()
      : std::runtime_error("no answer within " + std::to_string(kAnswerTime.count()) + " s") {}
};

}  // namespace

// The first match in arrival order; an absent header and an empty value both give an empty string.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) {
      return v;
    }
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) {
      out.push_back(v);
    }
  }
  return out;
}

// At most one of plain or secure is set, and tls decides which kind connect opens.
struct HttpClient::Impl {
  net::io_context ioc;
  std::string host;
  std::uint16_t port = 0;
  std::optional<ssl::context> tls;
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> secure;
  // Bytes read past one answer stay here for the next answer on the same connection.
  beast::flat_buffer buffer;

  bool connected() const { return plain.has_value() || secure.has_value(); }

  // Close errors are ignored; the buffer is cleared so bytes from a dropped connection are never
  // parsed as the next answer.
  void disconnect() {
    beast::error_code ec;
    if (plain) {
      plain->close(ec);
    }
    if (secure) {
      secure->lowest_layer().close(ec);
    }
    plain.reset();
    secure.reset();
    buffer.clear();
  }

  void connect() {
    tcp::resolver resolver(ioc);
    const auto endpoints = resolver.resolve(host, std::to_string(port));
    if (tls) {
      secure.emplace(ioc, *tls);
      net::connect(secure->lowest_layer(), endpoints);
      // The certificate must name the host as well as chain to the CA file; both are checked
      // during the handshake.
      secure->set_verify_callback(ssl::host_name_verification(host));
      secure->handshake(ssl::stream_base::client);
    } else {
      plain.emplace(ioc);
      net::connect(*plain, endpoints);
    }
  }

  template <class Stream>
  HttpResponse exchange(Stream& s, const bhttp::request<bhttp::string_body>& req) {
    bhttp::response_parser<bhttp::string_body> parser;
    // Lifts Beast's default body limit so large downloads parse in full.
    parser.body_limit(boost::none);
    // A HEAD answer carries Content-Length without a body, so the parser must not wait for one.
    parser.skip(req.method() == bhttp::verb::head);
    // would_block marks an exchange that has not finished; each handler overwrites it.
    beast::error_code ec = net::error::would_block;  // still running
    bhttp::async_write(s, req, [&](beast::error_code writeError, std::size_t) {
      if (writeError) {
        ec = writeError;
        return;
      }
      bhttp::async_read(s, buffer, parser,
                        [&](beast::error_code readError, std::size_t) { ec = readError; });
    });
    ioc.restart();
    ioc.run_for(kAnswerTime);
    if (ec == net::error::would_block) {
      disconnect();  // the pending operation ends aborted
      // The handlers hold references to parser and ec on this frame, so the aborted ones must run
      // before the throw leaves it.
      ioc.restart();
      ioc.run();
      throw NoAnswer();
    }
    if (ec) {
      throw beast::system_error(ec);
    }
    auto res = parser.release();
    HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    out.body = std::move(res.body());
    // A server that will close the connection makes the next Send open a new one.
    if (!res.keep_alive()) {
      disconnect();
    }
    return out;
  }

  // Connects on first use and again after any disconnect.
  HttpResponse once(const bhttp::request<bhttp::string_body>& req) {
    if (!connected()) {
      connect();
    }
    return secure ? exchange(*secure, req) : exchange(*plain, req);
  }
};

HttpClient::HttpClient(std::uint16_t port, std::string host) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
}

HttpClient::HttpClient(std::uint16_t port, std::string host, std::string caFile)
    : HttpClient(port, std::move(host)) {
  impl_->tls.emplace(ssl::context::tls_client);
  impl_->tls->load_verify_file(caFile);
  impl_->tls->set_verify_mode(ssl::verify_peer);
}

HttpClient::~HttpClient() { impl_->disconnect(); }

HttpResponse HttpClient::Send(std::string_view method, std::string_view target,
                              std::string_view body, const HeaderList& headers) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // Host goes first; insert then adds the caller's headers beside it, keeping duplicates.
  req.set(bhttp::field::host, impl_->host + ":" + std::to_string(impl_->port));
  for (const auto& [n, v] : headers) {
    req.insert(n, v);
  }
  // An empty POST or PUT still gets Content-Length: 0 from prepare_payload.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = std::string(body);
    req.prepare_payload();
  }
  // A kept-alive connection the server has closed fails on first use: retry once on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only a failure on a connection reused from an earlier call is retried; a fresh connection
    // that fails is reported at once.
    const bool reused = impl_->connected();
    try {
      return impl_->once(req);
    } catch (const NoAnswer& e) {
      return HttpResponse{0, {}, e.what()};  // waiting once more would only double the wait
    } catch (const std::exception& e) {
      impl_->disconnect();
      if (!reused || attempt == 1) {
        return HttpResponse{0, {}, e.what()};
      }
    }
  }
  return HttpResponse{0, {}, "unreachable"};
}

}  // namespace orvalis::testing
