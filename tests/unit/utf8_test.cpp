// Well-formed UTF-8 as websocket text must be: what a browser takes, nothing cut short.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Utf8Test, IsCheckedWholeAndStrictly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases{
      {"", true},
      {"plain ascii", true},
      {"\xc3\x9c" "n\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xe2\x9c\x93", true},
      {"\xf0\x9f\x98\x80", true},           // U+1F600
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"\xe2\x9c", false},                    // cut inside a character
      {"ok\xc3", false},                       // cut at the very end
      {"\xc0\xaf", false},                    // overlong
      {"\xe0\x80\xaf", false},               // overlong
      {"\xed\xa0\x80", false},               // a surrogate
      {"\xf4\x90\x80\x80", false},          // past U+10FFFF
      {"\x80", false},                         // a lone continuation
      {"\xff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}
