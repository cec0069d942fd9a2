// SMTP over libcurl's smtps:// scheme. Addresses go to curl's envelope options only after a
// check that they cannot add commands of their own; the password goes through
// CURLOPT_PASSWORD, never into the URL, and curl's verbose output stays off.
#include "platform/smtp/smtp.h"

#include <curl/curl.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform::smtp {
namespace {

template <auto F>
struct Deleter {
  void operator()(auto* p) const { F(p); }
};
using EasyPtr = std::unique_ptr<CURL, Deleter<curl_easy_cleanup>>;
using UrlPtr = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;
using ListPtr = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An envelope address may not carry what would end the command line or the angle brackets.
bool safeAddress(std::string_view address) {
  if (address.empty()) {
    return false;
  }
  for (const char c : address) {
    if (c == '\r' || c == '\n' || c == '\0' || c == '<' || c == '>') {
      return false;
    }
  }
  return true;
}

std::optional<std::string> validPort(std::string_view port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return "smtp: invalid port \"" + std::string(port) + "\"";
  }
  return std::nullopt;
}

struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* userp) {
  auto* up = static_cast<Upload*>(userp);
  const std::size_t n = std::min(size * count, up->data.size() - up->offset);
  std::memcpy(buffer, up->data.data() + up->offset, n);
  up->offset += n;
  return n;
}

// The server's answers to commands are not wanted (curl would print them).
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

class Transfer {
 public:
  std::optional<std::string> prepare(const Options& o) {
    globalInit();
    if (auto bad = validPort(o.port)) {
      return bad;
    }
    easy_.reset(curl_easy_init());
    url_.reset(curl_url());
    if (!easy_ || !url_) {
      return "smtp: out of memory";
    }
    // An IPv6 literal is written in brackets; curl checks what is left of the host name.
    const bool ipv6 = o.host.find(':') != std::string::npos && o.host.front() != '[';
    const std::string host = ipv6 ? "[" + o.host + "]" : o.host;
    if (curl_url_set(url_.get(), CURLUPART_SCHEME, "smtps", 0) != CURLUE_OK ||
        curl_url_set(url_.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url_.get(), CURLUPART_PORT, o.port.c_str(), 0) != CURLUE_OK) {
      return "smtp: invalid server address \"" + o.host + "\"";
    }
    CURL* c = easy_.get();
    errors_[0] = '\0';
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors_);
    curl_easy_setopt(c, CURLOPT_CURLU, url_.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtps");
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.caFile.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, o.caFile.c_str());
    }
    curl_easy_setopt(c, CURLOPT_USERNAME, o.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, o.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stallTimeout.count()));
    return std::nullopt;
  }

  std::optional<std::string> perform() {
    const CURLcode rc = curl_easy_perform(easy_.get());
    if (rc == CURLE_OK) {
      return std::nullopt;
    }
    std::string text = "smtp: ";
    text += errors_[0] != '\0' ? errors_ : curl_easy_strerror(rc);
    return text;
  }

  CURL* handle() { return easy_.get(); }

 private:
  EasyPtr easy_;
  UrlPtr url_;
  char errors_[CURL_ERROR_SIZE]{};
};

}  // namespace

std::string ToCrlf(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 2);
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < message.size() && message[i + 1] == '\n') {
        ++i;
      }
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> Send(const Options& options, std::string_view recipient,
                                std::string_view message) {
  // A mail always names its sender: the null reverse-path is for bounces only.
  if (!safeAddress(options.sender)) {
    return std::string("smtp: invalid sender address");
  }
  if (!safeAddress(recipient)) {
    return std::string("smtp: invalid recipient address");
  }
  Transfer t;
  if (auto err = t.prepare(options)) {
    return err;
  }
  const std::string from = "<" + options.sender + ">";
  std::string to = "<";
  to += recipient;
  to += '>';
  ListPtr rcpt(curl_slist_append(nullptr, to.c_str()));
  if (!rcpt) {
    return std::string("smtp: out of memory");
  }
  const std::string data = ToCrlf(message);
  Upload upload{data};
  CURL* c = t.handle();
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
  return t.perform();
}

std::optional<std::string> Login(const Options& options) {
  Transfer t;
  if (auto err = t.prepare(options)) {
    return err;
  }
  // NOOP after the greeting, EHLO and AUTH: the login is checked and no mail is sent.
  curl_easy_setopt(t.handle(), CURLOPT_CUSTOMREQUEST, "NOOP");
  curl_easy_setopt(t.handle(), CURLOPT_WRITEFUNCTION, discard);
  return t.perform();
}

}  // namespace platform::smtp
