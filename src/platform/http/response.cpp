/*
 * Turns a Cookie into one Set-Cookie line by filtering each field to the bytes the header can
 * carry, closes the descriptor a FileHandle owns, and reads or moves out the one body a Response
 * holds in its variant. A Release call hands the body over and leaves the variant empty, so Kind()
 * then reports None; on any other kind it returns an empty value and leaves the body as it was.
 * Error and Redirect build the two canned answers.
 */
#include "platform/http/response.h"

#include <unistd.h>

#include <algorithm>

#include "platform/http/http_date.h"

namespace platform::http {

namespace {

// Only printable ASCII (0x20 to 0x7e) passes, whether char is signed or not, less the quote,
// semicolon and backslash that would end or break the value; spaces and commas stay and are
// handled by quoting below.
bool validCookieValueByte(char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// A path may hold any printable ASCII but the semicolon, which would start a new attribute.
bool validCookiePathByte(char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

std::string sanitizeCookieValue(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (validCookieValueByte(c)) {
      out.push_back(c);
    }
  }
  // Browsers keep a value with a space or comma intact only when it is quoted.
  if (out.find_first_of(" ,") != std::string::npos) {
    // Quotes were filtered out above, so wrapping cannot nest them: "a b" goes out as "\"a b\"".
    out = "\"" + out + "\"";
  }
  return out;
}

std::string sanitizeCookiePath(std::string_view v) {
  std::string out;
  std::copy_if(v.begin(), v.end(), std::back_inserter(out), validCookiePathByte);
  return out;
}

// Unlike value and path, one byte outside this set drops the whole Domain attribute rather than
// the byte.
bool validDomainByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

}  // namespace

// A negative descriptor means there is nothing to close.
FileHandle::~FileHandle() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::string FormatCookie(const Cookie& c) {
  // The empty result makes SetCookie add no header at all.
  if (!IsToken(c.Name)) {
    return {};
  }
  std::string out = c.Name + "=" + sanitizeCookieValue(c.Value);
  if (!c.Path.empty()) {
    out += "; Path=" + sanitizeCookiePath(c.Path);
  }
  std::string_view domain = c.Domain;
  // A leading dot is stripped, so ".example.com" is sent as "example.com".
  if (domain.starts_with('.')) {
    domain.remove_prefix(1);
  }
  if (!domain.empty() && std::all_of(domain.begin(), domain.end(), validDomainByte)) {
    out += "; Domain=";
    out += domain;
  }
  if (c.Expires) {
    out += "; Expires=" + FormatHttpDate(*c.Expires);
  }
  if (c.MaxAge) {
    // Negative ages are clamped: MaxAge -5 sends "Max-Age=0".
    out += "; Max-Age=" + std::to_string(std::max<std::int64_t>(*c.MaxAge, 0));
  }
  if (c.HttpOnly) {
    out += "; HttpOnly";
  }
  if (c.Secure) {
    out += "; Secure";
  }
  // Any other spelling, including empty or lower case, leaves the attribute out.
  if (c.SameSite == "Lax" || c.SameSite == "Strict" || c.SameSite == "None") {
    out += "; SameSite=" + c.SameSite;
  }
  return out;
}

void Response::SetCookie(const Cookie& c) {
  const auto line = FormatCookie(c);
  if (!line.empty()) {
    headers_.Add("Set-Cookie", line);
  }
}

std::string_view Response::Text() const {
  if (const auto* s = std::get_if<std::string>(&body_)) {
    return *s;
  }
  return {};
}

const std::vector<BodyPart>& Response::Parts() const {
  // A static empty list keeps the returned reference valid when the body is of another kind.
  static const std::vector<BodyPart> none;
  if (const auto* p = std::get_if<std::vector<BodyPart>>(&body_)) {
    return *p;
  }
  return none;
}

std::string Response::ReleaseText() {
  if (auto* s = std::get_if<std::string>(&body_)) {
    auto out = std::move(*s);
    body_ = std::monostate{};
    return out;
  }
  return {};
}

std::vector<BodyPart> Response::ReleaseParts() {
  if (auto* p = std::get_if<std::vector<BodyPart>>(&body_)) {
    auto out = std::move(*p);
    body_ = std::monostate{};
    return out;
  }
  return {};
}

StreamProducer Response::ReleaseStream() {
  if (auto* p = std::get_if<StreamProducer>(&body_)) {
    auto out = std::move(*p);
    body_ = std::monostate{};
    return out;
  }
  return {};
}

TakeOverFn Response::ReleaseTakeOver() {
  if (auto* p = std::get_if<TakeOverFn>(&body_)) {
    auto out = std::move(*p);
    body_ = std::monostate{};
    return out;
  }
  return {};
}

Response Response::Error(int status, std::string_view message) {
  Response r(status);
  r.headers_.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers_.Set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  // Error(404, "gone") gives the body "gone\n".
  body.push_back('\n');
  r.body_ = std::move(body);
  return r;
}

Response Response::Redirect(int status, std::string_view location) {
  Response r(status);
  r.headers_.Set("Location", location);
  return r;
}

}  // namespace platform::http
