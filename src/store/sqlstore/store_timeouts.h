// The time-outs the server's requests give the database by default, so that a frozen server
// fails a request in bounded time instead of holding its worker.
#pragma once

#include <string>
#include <string_view>

namespace orvalis::sqlstore {

// Each connect, read and write of the server's pool waits at most this long, unless the data
// source names its own time-out.
inline constexpr std::string_view kStoreTimeout = "5s";

// The data source with timeout, readTimeout and writeTimeout set to kStoreTimeout where it
// names none; a text that does not parse comes back as it was (SetupConnection reports it).
std::string WithStoreTimeouts(std::string_view address);

}  // namespace orvalis::sqlstore
