// The account as clients see it: the text written straight from the record reads exactly as
// its tree would, with and without a time zone, and never shows the hidden fields.
#include <gtest/gtest.h>

#include "domain/user.h"
#include "platform/json/json_writer.h"

namespace orvalis {
namespace {

TEST(UserJsonTest, TextMatchesTheTreeForm) {
  User u;
  u.ID = "u<1>";
  u.Email = "ann&bo@example.org";
  u.Name = "Ann \"A\" \xc3\xa9\xe2\x80\xa8\xff";
  u.Quota = "5";
  u.Password = "$2a$hash";
  u.MfaSecret = "SECRET";
  u.DeactivatedAt = INT64_MIN;
  EXPECT_EQ(ToJsonText(u), platform::json::Serialize(ToJson(u)));
  u.Timezone = std::map<std::string, std::string>{{"useAutomaticTimezone", "true"},
                                                  {"automaticTimezone", "Europe/Paris"}};
  u.MfaActive = true;
  const std::string text = ToJsonText(u);
  EXPECT_EQ(text, platform::json::Serialize(ToJson(u)));
  EXPECT_EQ(text.find("hash"), std::string::npos);
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace orvalis
