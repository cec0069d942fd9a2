// Binding and the accept loop. Out of descriptors, the spare one is given up to take the waiting
// connection and close it; an accept that fails otherwise (or with no spare to give) is retried
// after a short pause instead of at once, so the loop never spins while the cause lasts.
#include "platform/http/detail/listener.h"

#include <fcntl.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>

namespace platform::http::detail {

namespace {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

constexpr std::chrono::milliseconds kAcceptRetry{50};

struct Address {
  std::string host;
  std::string port;
};

std::optional<Address> splitAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  Address a{address.substr(0, colon), address.substr(colon + 1)};
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
    a.host = a.host.substr(1, a.host.size() - 2);
  }
  if (a.port.empty()) {
    a.port = "0";
  }
  return a;
}

}  // namespace

Listener::Listener(Contexts& contexts, const std::atomic<bool>& stopping, OnSocket onSocket,
                   OnError onError)
    : contexts_(contexts),
      stopping_(stopping),
      onSocket_(std::move(onSocket)),
      onError_(std::move(onError)),
      acceptor_(*contexts.front()),
      retry_(*contexts.front()) {
  holdSpare();
}

void Listener::holdSpare() {
  if (!spare_) {
    if (auto fd = platform::fs::Open("/dev/null", O_RDONLY)) {
      spare_ = std::move(*fd);
    }
  }
}

std::optional<std::string> Listener::Bind(const std::string& address) {
  auto parts = splitAddress(address);
  if (!parts) {
    return "listen tcp " + address + ": missing port in address";
  }
  const std::string prefix = "listen tcp " + address + ": ";
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (parts->host.empty()) {
    tcp::resolver resolver(*contexts_.front());
    auto found = resolver.resolve("::", parts->port, tcp::resolver::passive, ec);
    if (ec || found.empty()) {
      return prefix + (ec ? ec.message() : "unknown port");
    }
    endpoint = found.begin()->endpoint();
    // Every interface: a dual-stack socket where the host has IPv6, else IPv4 only.
    acceptor_.open(tcp::v6(), ec);
    if (!ec) {
      acceptor_.set_option(net::ip::v6_only(false), ec);
    }
    if (ec) {
      acceptor_.close(ec);
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
      acceptor_.open(tcp::v4(), ec);
    }
  } else {
    tcp::resolver resolver(*contexts_.front());
    auto found = resolver.resolve(parts->host, parts->port, tcp::resolver::passive, ec);
    if (ec || found.empty()) {
      return prefix + (ec ? ec.message() : "no address found");
    }
    endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) {
    return prefix + "socket: " + ec.message();
  }
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    return prefix + "bind: " + ec.message();
  }
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return prefix + "listen: " + ec.message();
  }
  acceptor_.non_blocking(true, ec);  // so that shedding never waits on an empty queue
  return std::nullopt;
}

std::uint16_t Listener::Port() const {
  boost::system::error_code ec;
  const auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Listener::Close() {
  net::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  });
}

void Listener::doAccept() {
  // Each context has one thread, which serialises a socket's handlers already: a strand per
  // socket would only add a lock and an allocation to every one of them.
  auto& ctx = *contexts_[nextContext_++ % contexts_.size()];
  acceptor_.async_accept(ctx,
                         [this](const boost::system::error_code& ec, tcp::socket socket) {
                           onAccept(ec, std::move(socket));
                         });
}

void Listener::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec) {
    if (ec == net::error::operation_aborted || stopping_) {
      return;
    }
    if ((ec == net::error::no_descriptors || ec.value() == ENFILE) && shed()) {
      return doAccept();
    }
    // Nothing to shed with, or another failure.
    onError_("http: accept failed: " + ec.message());
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([this](const boost::system::error_code& e) {
      if (!e) {
        doAccept();
      }
    });
    return;
  }
  onSocket_(std::move(socket));
  doAccept();
}

// Out of descriptors: the spare one makes room to take the connection at the head of the listen
// queue and close it. False when there was no spare to give up.
bool Listener::shed() {
  if (!spare_) {
    holdSpare();
    return false;
  }
  spare_ = platform::fs::UniqueFd();
  boost::system::error_code ec;
  tcp::socket taken(acceptor_.get_executor());
  acceptor_.accept(taken, ec);  // the acceptor is non-blocking: nothing waiting is no wait
  taken.close(ec);
  holdSpare();
  return true;
}

}  // namespace platform::http::detail
