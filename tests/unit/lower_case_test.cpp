// E-mail addresses are stored and compared in lower case: the capitals of the scripts in the
// table become their small letters, everything else stays byte for byte.
#include "utils/lower_case.h"

#include <gtest/gtest.h>

namespace {

TEST(LowerCaseTest, CapitalsOfTheTableBecomeSmallLetters) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ANN@Example.ORG", "ann@example.org"},
      {"ÅSA@example.test", "åsa@example.test"},
      {"ÀÉÎÕÜÇÑØÞ", "àéîõüçñøþ"},
      {"×÷ß", "×÷ß"},                      // no case, or already small
      {"ŁUKASZ.ŻÓŁW", "łukasz.żółw"},       // Latin Extended-A, odd capitals
      {"ĀĒĪŌŪ Ÿ", "āēīōū ÿ"},
      {"ǄǅǆǍ", "ǆǆǆǎ"},
      {"ΑΛΦΑ.ΩΜΈΓΑ", "αλφα.ωμέγα"},
      {"Σ", "σ"},
      {"ПРИВЕТ.ЁЖ", "привет.ёж"},
      {"ЇҐӀ", "їґӏ"},
      {"ԱՐՄ", "արմ"},
      {"ẞ ẠỲ", "ß ạỳ"},
      {"ＡＢＣ", "ａｂｃ"},
      {"İ", "i"},
      {"中文@例子.测试", "中文@例子.测试"},  // no case
      {"😀A", "😀a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvalis::utils::LowerCase(c.in), c.out) << c.in;
  }
}

TEST(LowerCaseTest, BytesThatAreNotUtf8AreKept) {
  for (const std::string& bad : {std::string("\xC3"), std::string("A\xC3(B"), std::string("\xC0\x81"),
                                std::string("\xED\xA0\x80Z"), std::string("\xFF\xFE")}) {
    std::string expected;
    for (const char c : bad) expected.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    EXPECT_EQ(orvalis::utils::LowerCase(bad), expected);
  }
}

}  // namespace
