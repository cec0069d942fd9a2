// The plain standard-error logger of the command line: "2026/03/14 09:26:53 text\n". Separate
// from the application log; its fatal form ends the process with status 1.
#pragma once

#include <string_view>

namespace stdlog {

void Println(std::string_view text);
[[noreturn]] void Fatal(std::string_view text);

}  // namespace stdlog
