// The Content-Disposition of a download, in the form browsers and other clients parse alike.
#pragma once

#include <string>
#include <string_view>

namespace orvalis::utils {

// "attachment" with the name twice: a quoted ASCII fallback (other bytes and control characters
// as "_", quotes and backslashes escaped) for old clients, then filename* with the UTF-8 name
// percent-encoded, which current clients take. Neither can end the header or add a parameter.
std::string AttachmentDisposition(std::string_view name);

}  // namespace orvalis::utils
