// The download's Content-Disposition: every name, whatever it holds, is one quoted fallback and
// one percent-encoded UTF-8 name, and an independent parser reads back exactly those two.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/disposition.h"

namespace {

using orvalis::utils::AttachmentDisposition;

struct Case {
  std::string name;
  std::string fallback;  // the quoted filename's content, as sent
  std::string encoded;   // after filename*=UTF-8''
};

const std::vector<Case> kCases{
    {"report.txt", "report.txt", "report.txt"},
    {"my file.txt", "my file.txt", "my%20file.txt"},
    {"a,b.txt", "a,b.txt", "a%2Cb.txt"},
    {"a;b.txt", "a;b.txt", "a%3Bb.txt"},
    {"say \"hi\".txt", "say \\\"hi\\\".txt", "say%20%22hi%22.txt"},
    {"back\\slash", "back\\\\slash", "back%5Cslash"},
    {"Ünïcødé 文件.txt", "_n_c_d_ __.txt",
     "%C3%9Cn%C3%AFc%C3%B8d%C3%A9%20%E6%96%87%E4%BB%B6.txt"},
    {"evil\r\nSet-Cookie: x=1.txt", "evil__Set-Cookie: x=1.txt",
     "evil%0D%0ASet-Cookie%3A%20x%3D1.txt"},
    {"a\"; filename*=UTF-8''evil", "a\\\"; filename*=UTF-8''evil",
     "a%22%3B%20filename%2A%3DUTF-8%27%27evil"},
    {"tab\there\x7f", "tab_here_", "tab%09here%7F"},
    {"100%25 (final) [v2] {x}=y@z.txt", "100%25 (final) [v2] {x}=y@z.txt",
     "100%2525%20%28final%29%20%5Bv2%5D%20%7Bx%7D%3Dy%40z.txt"},
    {"!#$&+-.^_`|~", "!#$&+-.^_`|~", "!#$&+-.^_`|~"},
    {"", "", ""},
};

TEST(DispositionTest, EveryNameIsAQuotedFallbackAndAnEncodedName) {
  for (const Case& c : kCases) {
    EXPECT_EQ(AttachmentDisposition(c.name),
              "attachment; filename=\"" + c.fallback + "\"; filename*=UTF-8''" + c.encoded)
        << c.name;
  }
}

// Python's MIME header parser (RFC 2231, of which the UTF-8'' form is a profile) must find the
// disposition, the fallback and the encoded name, no other parameter, and the name itself again.
TEST(DispositionTest, AnIndependentParserReadsBackTheNameAndNoMore) {
  static const char kParse[] = R"(
import sys, email.message
for line in open(sys.argv[1], encoding="utf-8").read().split("\n")[:-1]:
    value, name = line.split("\t")
    name = bytes.fromhex(name).decode("utf-8")
    m = email.message.Message()
    m["Content-Disposition"] = value
    p = m.get_params(header="content-disposition")
    ok = (len(p) == 3 and p[0] == ("attachment", "") and p[1][0] == "filename"
          and p[2][0] == "filename" and isinstance(p[2][1], tuple) and p[2][1][0] == "UTF-8"
          and p[2][1][2].encode("latin-1").decode("utf-8") == name)
    print("ok" if ok else "bad %r %r" % (value, p))
)";
  orvalis::testing::TempDir dir("ov-disp");
  std::string lines;
  std::string expected;
  for (const Case& c : kCases) {
    std::string hex;
    char byte[3];
    for (const char ch : c.name) {
      std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(ch));
      hex += byte;
    }
    lines += AttachmentDisposition(c.name) + "\t" + hex + "\n";
    expected += "ok\n";
  }
  orvalis::testing::WriteFile(dir.path() / "values", lines);
  const auto parsed = orvalis::testing::RunProcess(
      {"/usr/bin/env", "python3", "-c", kParse, "values"}, dir.str());
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.out, expected);
}

}  // namespace
