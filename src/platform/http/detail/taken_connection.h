// The concrete form of a connection handed over after a response (websockets): the socket
// stream, the bytes read past the request and the request's header. Private to the .cpp files
// of platform/http; nothing outside this directory includes it.
#pragma once

#include <boost/beast/core.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/http/response.h"

namespace platform::http::detail {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template <class Stream>
class TakenConnectionImpl final : public TakenConnection {
 public:
  TakenConnectionImpl(Stream s, boost::beast::flat_buffer b,
                      boost::beast::http::request_header<> h, std::shared_ptr<void> t,
                      std::function<void(std::string_view)> e)
      : stream(std::move(s)),
        buffer(std::move(b)),
        header(std::move(h)),
        ticket(std::move(t)),
        onError(std::move(e)) {}
  Stream stream;
  boost::beast::flat_buffer buffer;  // bytes the client sent after the request
  boost::beast::http::request_header<> header;
  std::shared_ptr<void> ticket;  // the connection's place under the server's caps
  std::function<void(std::string_view)> onError;  // the server's error reporter
};

}  // namespace platform::http::detail
