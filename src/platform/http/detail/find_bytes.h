// The search the multipart parser finds its delimiters with.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::http::detail {

// Where `needle` first occurs in `hay` at or after `from`; npos when it does not (or it is
// empty). Same answer as std::string_view::find, but made for file bytes, which are most of a
// form: it tests the needle's first and last bytes sixteen places at a time and compares the
// rest only where both match, so random bytes, where the first byte alone turns up every few
// hundred bytes, cost one pass and almost no compares.
std::size_t FindBytes(std::string_view hay, std::string_view needle, std::size_t from = 0);

}  // namespace platform::http::detail
