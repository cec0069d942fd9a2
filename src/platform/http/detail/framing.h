// The framing rules of a request header that Beast's parser leaves to us, apart from the
// connection code so that they can be checked on their own.
#pragma once

#include <boost/beast/http/message.hpp>

namespace platform::http::detail {

// HTTP/1.1 names exactly one Host, and a transfer coding is only ever a single final "chunked"
// (anything else would leave the body to be read as the next request, which a proxy in front
// may see otherwise).
bool FramingOk(const boost::beast::http::request_header<>& msg);

}  // namespace platform::http::detail
