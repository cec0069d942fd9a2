#include "shared/filestore/sys_error.h"

#include <cstring>

namespace orvalis::filestore {

std::string SysErrorText(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  // strerror capitalises its first word; the log lines use the lower-case form.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] + ('a' - 'A'));
  }
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += text;
  return out;
}

}  // namespace orvalis::filestore
