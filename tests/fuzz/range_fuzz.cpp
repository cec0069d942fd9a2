// Fuzzes Range and If-Range. The input's first byte is the size of a body, the rest the Range
// header, then on a second line an If-Range value ("@E" stands for the body's entity tag, "@D"
// for its date). ParseByteRanges must agree with a slow reference written here, which works
// out every range byte by byte; the answer of ServeBytes must be the one the two headers ask
// for: 206 with the very bytes, 416, or the whole body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_date.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/static_files.h"
#include "fuzz_check.h"

namespace {

namespace http = platform::http;
using Kind = http::RangeRequest::Kind;

// ServeBytes takes the modification time in nanoseconds, but an HTTP date carries whole seconds,
// so an If-Range date can only match the truncated kModified (here 1'700'000'000).
constexpr std::int64_t kModifiedNanos = 1'700'000'000'123'456'789;
constexpr std::int64_t kModified = kModifiedNanos / 1'000'000'000;

using fuzzing::check;

// Strips spaces and tabs at both ends; an all-blank string gives an empty view.
std::string_view trimmed(std::string_view s) {
  std::size_t a = 0;
  std::size_t b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

// A position: digits only, none past 2^64 - 1.
std::optional<unsigned __int128> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // An unsigned __int128 holds v * 10 + 9 for any v up to UINT64_MAX, so checking after each
    // digit catches overflow before it could wrap; leading zeros pass ("007" is 7).
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT64_MAX) return std::nullopt;
  }
  return v;
}

// Kind stays Whole when the header has no "bytes=" prefix, an empty header included.
struct Reference {
  Kind kind = Kind::Whole;
  std::vector<http::ByteRange> ranges;
};

// Each range as the set of positions it covers, found one position at a time.
Reference reference(std::string_view header, std::uint64_t size) {
  Reference out;
  // The prefix must be exact: no leading blank, no other case.
  if (header.substr(0, 6) != "bytes=") return out;
  std::vector<std::string_view> items;
  std::string_view rest = header.substr(6);
  // Splits at every comma, so "bytes=1-2," gives "1-2" and an empty item, which is skipped below.
  for (;;) {
    const auto comma = rest.find(',');
    items.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  bool missed = false;
  for (auto item : items) {
    item = trimmed(item);
    if (item.empty()) continue;
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) return {Kind::Malformed, {}};
    const auto first = trimmed(item.substr(0, dash));
    const auto last = trimmed(item.substr(dash + 1));
    unsigned __int128 from = 0;
    unsigned __int128 to = 0;
    // Suffix range, the last n bytes: size 10 and "-4" give positions 6 to 9; n at or past size
    // gives the whole body; "-0" covers nothing and counts as missed.
    if (first.empty()) {
      const auto n = number(last);
      if (!n) return {Kind::Malformed, {}};
      from = *n >= size ? 0 : size - *n;
      to = size;  // exclusive
    } else {
      const auto a = number(first);
      // An open end runs to UINT64_MAX; *b + 1 still fits in 128 bits.
      const auto b = last.empty() ? std::optional<unsigned __int128>(UINT64_MAX) : number(last);
      // One item with first past last, such as "5-3", makes the whole header malformed.
      if (!a || !b || *a > *b) return {Kind::Malformed, {}};
      from = *a;
      to = *b + 1;
    }
    std::optional<std::uint64_t> start;
    std::uint64_t length = 0;
    // The body has at most 255 bytes, so trying every position is cheap.
    for (std::uint64_t p = 0; p < size; ++p) {
      if (p >= from && p < to) {
        if (!start) start = p;
        ++length;
      }
    }
    // A range wholly past the end is dropped and noted, not an error by itself.
    if (!start) {
      missed = true;
      continue;
    }
    out.ranges.push_back({*start, length});
  }
  // No range left: unsatisfiable if some item missed the body, malformed if every item was empty
  // ("bytes=" or "bytes=,").
  if (out.ranges.empty()) return {missed ? Kind::Unsatisfiable : Kind::Malformed, {}};
  out.kind = Kind::Ranges;
  return out;
}

std::string replaced(std::string text, std::string_view mark, std::string_view with) {
  // Searching resumes after the inserted text, so a replacement that contains the mark is not
  // expanded again.
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size())) {
    text.replace(at, mark.size(), with);
  }
  return text;
}

http::Response serve(const std::string& bytes, std::string_view range,
                     const std::optional<std::string>& ifRange) {
  http::Headers h;
  h.AppendRaw("Range", std::string(range));
  if (ifRange) h.AppendRaw("If-Range", *ifRange);
  auto r = http::Request::Make("GET", "/f", std::move(h));
  check(r.has_value());
  http::Response w;
  http::ServeBytes(*r, w, "f.bin", bytes, kModifiedNanos);
  return w;
}

std::string partsText(const http::Response& w) {
  std::string out;
  for (const auto& p : w.Parts()) {
    const auto* s = std::get_if<std::string>(&p);
    check(s != nullptr);
    out += *s;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The body is 0 to 255 bytes of a repeating alphabet, so each byte's place shows in the output.
  const std::uint64_t bodySize = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto eol = rest.find('\n');
  // With no newline this takes all of rest and no If-Range is sent.
  const std::string_view range = rest.substr(0, eol);

  const auto parsed = http::ParseByteRanges(range, bodySize);
  const auto want = reference(range, bodySize);
  check(parsed.kind == want.kind);
  check(parsed.ranges.size() == want.ranges.size());
  for (std::size_t i = 0; i < want.ranges.size(); ++i) {
    check(parsed.ranges[i].start == want.ranges[i].start);
    check(parsed.ranges[i].length == want.ranges[i].length);
  }

  std::string bytes(bodySize, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  // A request with an empty Range gives the ETag and Last-Modified that "@E" and "@D" stand for.
  const auto plain = serve(bytes, "", std::nullopt);
  const std::string etag(plain.Header().Value("ETag"));
  const std::string date(plain.Header().Value("Last-Modified"));
  check(!etag.empty() && !date.empty());

  std::optional<std::string> ifRange;
  if (eol != std::string_view::npos) {
    ifRange = replaced(replaced(std::string(rest.substr(eol + 1)), "@E", etag), "@D", date);
    // What a header line can carry.
    if (ifRange->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return 0;
  }
  // An entity-tag form (opening quote or "W/") must equal the ETag exactly; anything else is read
  // as a date and must fall on kModified's second; otherwise the Range is ignored.
  const bool allowed = !ifRange ||
                       ((ifRange->starts_with('"') || ifRange->starts_with("W/"))
                            ? *ifRange == etag
                            : http::ParseHttpDate(*ifRange) == std::optional(kModified));

  const auto w = serve(bytes, range, ifRange);
  std::uint64_t total = 0;
  for (const auto& r : want.ranges) total += r.length;
  // An empty Range header, a refused If-Range, more than 16 ranges, or ranges whose lengths add up
  // past the body's size all fall to the last branch and expect the whole body.
  if (!range.empty() && allowed && want.kind == Kind::Malformed) {
    check(w.Status() == 416);
  } else if (!range.empty() && allowed && want.kind == Kind::Unsatisfiable) {
    check(w.Status() == 416);
    check(w.Header().Value("Content-Range") == "bytes */" + std::to_string(bodySize));
  } else if (!range.empty() && allowed && want.kind == Kind::Ranges && want.ranges.size() <= 16 &&
             total <= bodySize) {
    check(w.Status() == 206);
    if (want.ranges.size() == 1) {
      const auto& r = want.ranges[0];
      check(partsText(w) == bytes.substr(r.start, r.length));
      // The end is inclusive: start 2 with length 3 gives "bytes 2-4/" and the size.
      check(w.Header().Value("Content-Range") ==
            "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                "/" + std::to_string(bodySize));
    } else {
      // Each part's bytes follow the head that holds its own Content-Range line.
      const std::string body = partsText(w);
      std::size_t at = 0;
      for (const auto& r : want.ranges) {
        const std::string line = "Content-Range: bytes " + std::to_string(r.start) + "-" +
                                 std::to_string(r.start + r.length - 1) + "/" +
                                 std::to_string(bodySize) + "\r\n";
        // Searching from the end of the last part holds the parts to the order the header lists
        // them.
        at = body.find(line, at);
        check(at != std::string::npos);
        // The blank line ends the part's head; its bytes start right after.
        at = body.find("\r\n\r\n", at);
        check(at != std::string::npos);
        at += 4;
        // compare gives 0 only when the body holds all r.length bytes here and they match the
        // source.
        check(body.compare(at, r.length, bytes, r.start, r.length) == 0);
        at += r.length;
      }
    }
  } else {
    // Every other case must send the untouched body with status 200.
    check(w.Status() == 200);
    check(partsText(w) == bytes);
  }
  return 0;
}
