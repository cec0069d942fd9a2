// Content-type detection from the first bytes of a body, following the WHATWG MIME-sniffing
// rules for the common web types. Used where a body carries no Content-Type of its own.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// At most this many leading bytes are looked at.
inline constexpr std::size_t kSniffLength = 512;

// The content type of the data (only its first 512 bytes count): HTML and XML as
// "...; charset=utf-8", PDF, PostScript, images, audio and video, fonts, archives, text as
// "text/plain; charset=utf-8" (also for empty data), "application/octet-stream" otherwise.
std::string DetectContentType(std::string_view data);

}  // namespace platform::http
