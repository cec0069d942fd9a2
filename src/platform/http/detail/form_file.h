// What the multipart parser needs of the form file's storage beyond the public header.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/http/multipart.h"

namespace platform::http::detail {

// A new temporary file for a file part in dir (empty: the system's), holding bytes so far.
std::expected<SpoolFile, std::string> spoolOf(std::string_view bytes,
                                              const std::filesystem::path& dir);

}  // namespace platform::http::detail
