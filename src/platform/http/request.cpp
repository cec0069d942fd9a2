/*
 * Builds a Request from the parts of a request line, splitting the target with Boost.URL into a
 * path and decoded query pairs while keeping the encoded query as sent. Query parameters, cookies
 * and route variables are looked up by a linear scan that returns the first match. The body's
 * ReadAt copies from bytes held in memory at a given offset.
 */
#include "platform/http/request.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstring>

namespace platform::http {

namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool validCookieValueByte(char c) {
  // Bytes outside 0x20 to 0x7e are refused, and so are the quote, the semicolon and the backslash.
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// A cookie value as browsers send it: optionally in double quotes, printable ASCII only.
std::optional<std::string_view> parseCookieValue(std::string_view v) {
  // Only one pair of outer quotes is removed; a lone quote is not stripped and then fails the byte
  // check.
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
  }
  if (!std::all_of(v.begin(), v.end(), validCookieValueByte)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::size_t RequestBody::ReadAt(std::uint64_t offset, std::span<char> out) const {
  // An offset at or past the end returns 0, which ParseMultipartForm's read loop takes as the end
  // of the body.
  if (offset >= bytes_.size()) {
    return 0;
  }
  // For a 10-byte body read at offset 8 into a 256 KiB block, n is 2.
  const auto n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

std::expected<Request, std::string> Request::Make(std::string method, std::string target,
                                                  Headers headers, RequestBody body,
                                                  std::string remoteAddr) {
  Request r;
  if (target == "*") {
    r.path_ = "*";  // OPTIONS *
  } else {
    // Origin form is read as a path even when it starts with "//" (there is no authority in a
    // request line); the absolute form is what proxies send.
    auto parsed = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                          : boost::urls::parse_absolute_uri(target);
    // Without a leading '/', a target must be an absolute URI.
    if (!parsed) {
      return std::unexpected("malformed request target: " + parsed.error().message());
    }
    const boost::urls::url_view& u = *parsed;
    r.path_ = u.path();
    if (r.path_.empty()) {
      r.path_.push_back('/');
    }
    if (u.has_query()) {
      r.rawQuery_ = std::string(u.encoded_query());
      for (const auto& p : u.params()) {
        r.query_.emplace_back(p.key, p.value);
      }
    }
  }
  // u refers into target's bytes, so target is moved into the request only after path and query
  // have been copied out.
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  r.headers_ = std::move(headers);
  r.body_ = std::move(body);
  r.remoteAddr_ = std::move(remoteAddr);
  return r;
}

// An absent name and an empty value both give an empty string; HasQuery tells them apart.
std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query_) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

bool Request::HasQuery(std::string_view name) const {
  return std::any_of(query_.begin(), query_.end(), [&](const auto& p) { return p.first == name; });
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto line : headers_.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const auto part = trimSpaces(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      // A pair with no '=' has an empty value. A matching pair whose value fails the check is
      // skipped, so a later pair or Cookie header can still match.
      const auto eq = part.find('=');
      const auto key = part.substr(0, eq);
      if (key != name || !IsToken(key)) {
        continue;
      }
      const auto value = parseCookieValue(eq == std::string_view::npos ? "" : part.substr(eq + 1));
      if (value) {
        return std::string(*value);
      }
    }
  }
  return std::nullopt;
}

std::string_view Request::Var(std::string_view name) const {
  // The returned view refers to the request's own storage and is empty when the name is absent.
  for (const auto& [k, v] : vars_) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

}  // namespace platform::http
