// Error texts of failed system calls, written the way the logs show them everywhere:
// "open data/x: permission denied".
#pragma once

#include <string>
#include <string_view>

namespace orvalis::filestore {

std::string SysErrorText(std::string_view op, std::string_view path, int err);

}  // namespace orvalis::filestore
