// Base64 (RFC 4648, with padding) over OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace platform::crypto {

std::string Base64(std::string_view bytes);

}  // namespace platform::crypto
