// The pieces under the HTTP frame that need no socket: content sniffing, Range parsing, HTTP
// dates, cookies both ways, header hygiene, request parsing, and body decoding.
#include <gtest/gtest.h>

#include <string>

#include "api/handlers.h"
#include "platform/http/headers.h"
#include "platform/http/http_date.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/sniff.h"
#include "platform/http/static_files.h"

namespace {

using namespace std::string_literals;
using platform::http::RangeRequest;

TEST(HttpSniffTest, DetectsCommonTypes) {
  // Some rows fix rules beyond plain signatures. JSON counts as plain text. Whitespace before an
  // HTML tag is skipped, and the tag name matches in any case but must be followed by a tag end. A
  // byte-order mark sets the charset. A control byte makes text binary. The "s" suffix keeps
  // embedded NULs in the data.
  const std::pair<std::string, std::string> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"{\"a\":1}\n", "text/plain; charset=utf-8"},
      {"[]\n", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},  // no tag end after the name
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0"s, "application/ogg"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOF2", "font/woff2"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"text with a \x01 control", "application/octet-stream"},
      {"\0\0\0\0"s, "application/octet-stream"},
  };
  for (const auto& [data, want] : cases) {
    EXPECT_EQ(platform::http::DetectContentType(data), want) << data;
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(platform::http::DetectContentType(std::string(512, 'a') + "\x01"),
            "text/plain; charset=utf-8");
}

// ParseByteRanges turns each spec into a start and a length for the given size. With size 100,
// "-20" gives start 80 and length 20. An end past the size is clipped, so "95-200" gives 95 and 5.
// A suffix longer than the file takes all 100 bytes.
TEST(HttpRangeTest, ParsesAgainstTheSize) {
  using Kind = RangeRequest::Kind;
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
  };
  // A range starting at or past the size is dropped. Only when none remain is the result
  // Unsatisfiable, so "0-1,200-300" stays Ranges with one entry. A unit other than bytes gives
  // Whole.
  const Case cases[] = {
      {"bytes=0-9", 100, Kind::Ranges, {{0, 10}}},
      {"bytes=90-", 100, Kind::Ranges, {{90, 10}}},
      {"bytes=-20", 100, Kind::Ranges, {{80, 20}}},
      {"bytes=-200", 100, Kind::Ranges, {{0, 100}}},
      {"bytes=95-200", 100, Kind::Ranges, {{95, 5}}},
      {"bytes= 0-1 , 5-6", 100, Kind::Ranges, {{0, 2}, {5, 2}}},
      {"bytes=0-1,200-300", 100, Kind::Ranges, {{0, 2}}},
      {"bytes=100-", 100, Kind::Unsatisfiable, {}},
      {"bytes=-0", 100, Kind::Unsatisfiable, {}},
      {"bytes=0-", 0, Kind::Unsatisfiable, {}},
      {"bytes=5-1", 100, Kind::Malformed, {}},
      {"bytes=abc", 100, Kind::Malformed, {}},
      {"bytes=1-2-3", 100, Kind::Malformed, {}},
      {"bytes=", 100, Kind::Malformed, {}},
      {"bytes=--5", 100, Kind::Malformed, {}},
      {"items=0-1", 100, Kind::Whole, {}},
  };
  for (const auto& c : cases) {
    const auto got = platform::http::ParseByteRanges(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    // ASSERT on the count, so the index loop below cannot read past got.ranges when the counts
    // differ. A mismatch ends the whole test.
    ASSERT_EQ(got.ranges.size(), c.ranges.size()) << c.header;
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(got.ranges[i].start, c.ranges[i].first) << c.header;
      EXPECT_EQ(got.ranges[i].length, c.ranges[i].second) << c.header;
    }
  }
}

// The writer emits only the first of the three forms. The reader accepts all three: the
// two-digit-year form and the space-padded asctime form give the same 784111777 seconds.
TEST(HttpDateTest, FormatsAndReadsTheThreeForms) {
  EXPECT_EQ(platform::http::FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(platform::http::FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(platform::http::ParseHttpDate(text), 784111777) << text;
  }
  // Refused: an empty or free-text value, a zone other than GMT, an unknown month name and an hour
  // of 25.
  for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC",
                           "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_FALSE(platform::http::ParseHttpDate(text).has_value()) << text;
  }
}

// A day the month does not have is no date, in each form, rather than a day of the next month.
TEST(HttpDateTest, RefusesDaysPastTheEndOfTheMonth) {
  // Each form is checked for an out-of-range day. 29 February in 1900 is refused because a year
  // divisible by 100 but not by 400 has no leap day.
  for (const char* text : {"Thu, 29 Feb 2025 12:00:00 GMT", "Sat, 31 Apr 2024 00:00:00 GMT",
                           "Thursday, 29-Feb-25 12:00:00 GMT", "Thu Feb 30 12:00:00 2024",
                           "Mon, 29 Feb 1900 00:00:00 GMT"}) {
    EXPECT_FALSE(platform::http::ParseHttpDate(text).has_value()) << text;
  }
  EXPECT_EQ(platform::http::ParseHttpDate("Thu, 29 Feb 2024 12:00:00 GMT"), 1709208000);
  // 2000 is divisible by 400, so its leap day is accepted.
  EXPECT_EQ(platform::http::ParseHttpDate("Tue, 29 Feb 2000 00:00:00 GMT"), 951782400);
  EXPECT_EQ(platform::http::ParseHttpDate("Tue, 31 Dec 2024 00:00:00 GMT"), 1735603200);
}

platform::http::Cookie cookie(std::string name, std::string value) {
  platform::http::Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  return c;
}

// Expires=0 is still written, as the epoch date. Attributes appear in the order Path, Expires,
// HttpOnly, Secure.
TEST(HttpCookieTest, FormatsSetCookieLines) {
  auto c = cookie("OVAUTH", "k1");
  c.Path = "/";
  c.Expires = 0;
  c.Secure = true;
  c.HttpOnly = true;
  EXPECT_EQ(platform::http::FormatCookie(c),
            "OVAUTH=k1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure");
  // Bytes a cookie value cannot hold are dropped; a space makes the browser need quotes.
  EXPECT_EQ(platform::http::FormatCookie(cookie("a", "x y;\"z\r\n")), "a=\"x yz\"");
  // A name holding a space makes the whole line empty.
  EXPECT_EQ(platform::http::FormatCookie(cookie("bad name", "v")), "");
  platform::http::Response res;
  res.SetCookie(cookie("A", "1"));
  res.SetCookie(cookie("B", "2"));
  // A cookie with an empty name adds no Set-Cookie line, so only A and B count.
  res.SetCookie(cookie("", "3"));
  EXPECT_EQ(res.Header().Values("set-cookie").size(), 2u);
}

// Set strips CR and LF from a value and still succeeds. It refuses an empty name, or one holding
// those bytes, and stores nothing. Names compare regardless of case. Add appends a second value,
// while Set replaces every value for the name.
TEST(HttpHeadersTest, NoValueCanSplitAHeaderLine) {
  platform::http::Headers h;
  EXPECT_TRUE(h.Set("X-Test", "a\r\nSet-Cookie: evil=1"));
  EXPECT_EQ(h.Value("x-test"), "aSet-Cookie: evil=1");
  EXPECT_FALSE(h.Set("Bad\r\nName", "v"));
  EXPECT_FALSE(h.Set("", "v"));
  EXPECT_FALSE(h.Has("Bad\r\nName"));
  h.Add("X-Test", "b");
  EXPECT_EQ(h.Values("X-TEST").size(), 2u);
  h.Set("x-test", "c");
  EXPECT_EQ(h.Values("X-Test").size(), 1u);
  // Redirect applies the same stripping to the Location value.
  const auto redirect = platform::http::Response::Redirect(302, "/x\r\nX-Evil: 1");
  EXPECT_EQ(redirect.Header().Value("Location"), "/xX-Evil: 1");
}

TEST(HttpRequestTest, DecodesTargetQueryAndCookies) {
  platform::http::Headers h;
  // The two Cookie lines are both searched. For a repeated name the first wins, with its quotes
  // removed. A value holding a backslash makes that cookie unreadable.
  h.AppendRaw("Cookie", "a=1; OVAUTH=\"first\"; OVAUTH=second");
  h.AppendRaw("cookie", "OVCSRF=c; bad=x\\y");
  auto r = platform::http::Request::Make("GET", "/a%20b/c%2Fd?x=1+2&y=%26&x=3&flag", std::move(h),
                                         platform::http::RequestBody("body"), "::1");
  ASSERT_TRUE(r);
  // Path is fully percent-decoded, %2F included, while Target keeps the raw text. In the query "+"
  // reads as a space, the first of the repeated x keys wins, and a key with no "=" still counts
  // for HasQuery.
  EXPECT_EQ(r->Path(), "/a b/c/d");
  EXPECT_EQ(r->Target(), "/a%20b/c%2Fd?x=1+2&y=%26&x=3&flag");
  EXPECT_EQ(r->Query("x"), "1 2");
  EXPECT_EQ(r->Query("y"), "&");
  EXPECT_TRUE(r->HasQuery("flag"));
  EXPECT_FALSE(r->HasQuery("z"));
  EXPECT_EQ(r->Cookie("OVAUTH"), "first");
  EXPECT_EQ(r->Cookie("OVCSRF"), "c");
  EXPECT_FALSE(r->Cookie("bad").has_value());
  EXPECT_FALSE(r->Cookie("missing").has_value());
  EXPECT_EQ(r->Body().Text(), "body");
  EXPECT_EQ(r->RemoteAddr(), "::1");

  auto twoSlashes = platform::http::Request::Make("GET", "//etc/passwd");
  ASSERT_TRUE(twoSlashes);
  EXPECT_EQ(twoSlashes->Path(), "//etc/passwd");  // a path, not an authority
  // A malformed percent escape, and a target not starting with "/", are refused.
  EXPECT_FALSE(platform::http::Request::Make("GET", "/bad%zz").has_value());
  EXPECT_FALSE(platform::http::Request::Make("GET", "no-slash").has_value());
}

struct Record {
  std::string id;
  bool flag = false;
  std::int64_t count = 0;
  std::vector<std::string> names;
  std::string innerName;
};

// Builds a POST with the given body and decodes it into rec through DecodeBody. The "inner" object
// is read through a nested reader.
std::optional<orvalis::AppError> decode(const std::string& body, Record& rec) {
  auto req = platform::http::Request::Make("POST", "/", {}, platform::http::RequestBody(body));
  EXPECT_TRUE(req);
  return orvalis::DecodeBody(*req, [&](orvalis::FieldReader& f) {
    f.Text("id", rec.id);
    f.Bool("flag", rec.flag);
    f.Int("count", rec.count);
    f.Texts("names", rec.names);
    f.Object("inner", [&](orvalis::FieldReader& in) { in.Text("name", rec.innerName); });
  });
}

TEST(HandlerDecodeBodyTest, ReadsFieldsWithoutCaseAndRefusesWrongTypes) {
  struct Case {
    std::string body;
    bool ok;
    std::string id;
  };
  // Text after the first JSON value is ignored, null leaves defaults, and unknown keys are
  // skipped. An empty or non-object body, a wrong type, a fraction, an integer beyond int64, a
  // non-array or mixed array, or a non-object inner all fail with the same 400 "Bad request".
  const Case cases[] = {
      {R"({"id":"a"})", true, "a"},
      {R"({"ID":"b"})", true, "b"},
      {R"({"Id":"c","unknown":[1,2]})", true, "c"},
      {R"({"id":"d"} trailing garbage)", true, "d"},
      {R"({"id":null})", true, ""},
      {"null", true, ""},
      {"{}", true, ""},
      {"", false, ""},
      {"{", false, ""},
      {"[]", false, ""},
      {"42", false, ""},
      {R"({"id":5})", false, ""},
      {R"({"flag":"true"})", false, ""},
      {R"({"count":1.5})", false, ""},
      {R"({"count":18446744073709551615})", false, ""},
      {R"({"names":"a"})", false, ""},
      {R"({"names":["a",1]})", false, ""},
      {R"({"inner":{"name":7}})", false, ""},
      {R"({"inner":"x"})", false, ""},
  };
  for (const auto& c : cases) {
    Record rec;
    const auto err = decode(c.body, rec);
    EXPECT_EQ(!err.has_value(), c.ok) << c.body;
    if (err) {
      EXPECT_EQ(err->Status, 400);
      EXPECT_EQ(err->Message, "Bad request");
    } else {
      EXPECT_EQ(rec.id, c.id) << c.body;
    }
  }
  Record rec;
  // No error is expected, and keys match regardless of case at both levels. A null inside a string
  // array becomes "".
  ASSERT_FALSE(decode(R"({"FLAG":true,"count":-3,"names":["x",null],"INNER":{"NAME":"n"}})", rec));
  EXPECT_TRUE(rec.flag);
  EXPECT_EQ(rec.count, -3);
  EXPECT_EQ(rec.names, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(rec.innerName, "n");
}

// With NullBody::Refused, a null body, even padded with spaces, is an error. An object holding a
// null field still decodes as usual.
TEST(HandlerDecodeBodyTest, ARefusedNullIsABadRequestAndTheRestDecodesAsUsual) {
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {{"null", false}, {" null ", false}, {"{}", true},
                        {R"({"id":null})", true}, {R"({"id":"x"})", true}, {"[]", false}};
  for (const auto& c : cases) {
    auto req = platform::http::Request::Make("POST", "/", {}, platform::http::RequestBody(c.body));
    ASSERT_TRUE(req);
    bool read = false;
    const auto err = orvalis::DecodeBody(
        *req, [&](orvalis::FieldReader&) { read = true; }, orvalis::NullBody::Refused);
    EXPECT_EQ(!err.has_value(), c.ok) << c.body;
    EXPECT_EQ(read, c.ok) << c.body;  // a refused body never reaches the record
    if (err) {
      EXPECT_EQ(err->Status, 400);
      EXPECT_EQ(err->Message, "Bad request");
    }
  }
}

// Only the exact text "system_admin" passes: no case folding, no trimming and no role lists. Every
// other value gets 403 "Forbidden".
TEST(HandlerAdminTest, RoleMustBeExactlySystemAdmin) {
  EXPECT_FALSE(orvalis::RequireSystemAdmin("system_admin").has_value());
  for (const char* role :
       {"", "system_user", "system_user system_admin", "System_Admin", "system_admin "}) {
    const auto err = orvalis::RequireSystemAdmin(role);
    ASSERT_TRUE(err.has_value()) << role;
    EXPECT_EQ(err->Status, 403);
    EXPECT_EQ(err->Message, "Forbidden");
  }
}

}  // namespace
