// Whether bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF, no sequence cut short).
#pragma once

#include <string_view>

namespace platform {

bool IsValidUtf8(std::string_view s);

}  // namespace platform
