/*
 * Builds multipart bodies and part names for upload requests, and fetches the object a redirect
 * points at.
 */
#include "support/upload_form.h"

#include <cstdint>
#include <cstdio>

#include "support/http_client.h"

namespace orvalis::testing {

std::string MultipartBody(const std::string& boundary, const FormFields& fields,
                          const std::optional<std::string>& file) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  }
  if (file) {
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            *file + "\r\n";
  }
  // Fields {id: 7} with no file give a "--B" line, a part named id holding 7, then the closing
  // "--B--".
  return body + "--" + boundary + "--\r\n";
}

std::string PartName(int i) {
  char buf[16];
  // PartName(0) is "-part-00"; numbers above 99 just take more digits.
  std::snprintf(buf, sizeof buf, "-part-%02d", i);
  return buf;
}

std::string ReadRedirectTarget(const std::string& location) {
  const std::string scheme = "http://";
  if (location.rfind(scheme, 0) != 0) return "<location " + location + ">";
  const auto slash = location.find('/', scheme.size());
  const std::string hostPort = location.substr(scheme.size(), slash - scheme.size());
  const auto colon = hostPort.rfind(':');
  HttpClient store(static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1))),
                   hostPort.substr(0, colon));
  auto object = store.Get(location.substr(slash));
  return object.status == 200 ? object.body : "<store: " + object.body + ">";
}

}  // namespace orvalis::testing
