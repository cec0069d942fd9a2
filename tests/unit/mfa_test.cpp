// One-time code checks against the RFC 6238 reference codes (SHA-1 secret
// "12345678901234567890", the last six digits of the published eight-digit values).
#include <gtest/gtest.h>

#include <chrono>

#include "shared/mfa/mfa.h"
#include "utils/clock.h"

namespace {

using orvalis::mfa::kInvalidToken;
using orvalis::mfa::kParseError;
using orvalis::mfa::ValidateToken;
using orvalis::mfa::ValidateTokenAt;

constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The error text, or "" for an accepted code.
std::string check(const char* secret, const char* token, std::int64_t at) {
  auto r = ValidateTokenAt(secret, token, at);
  return r ? "" : r.error();
}

TEST(MfaTest, ReferenceCodesAndTheWindow) {
  struct Case {
    const char* token;
    std::int64_t at;
    std::string_view want;
  };
  const Case cases[] = {
      {"287082", 59, ""},                   // step 1
      {"081804", 1111111109, ""},           // a leading zero is part of the code
      {"050471", 1111111111, ""},
      {"005924", 1234567890, ""},
      {"279037", 2000000000, ""},
      {"287082", 89, ""},                   // one step later
      {"287082", 0, ""},                    // one step earlier
      {"287082", 90, kInvalidToken},        // two steps later
      {"279037", 2000000000 - 60, kInvalidToken},  // two steps earlier
      {"287083", 59, kInvalidToken},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(kSecret, c.token, c.at), c.want) << c.token << " at " << c.at;
  }
}

TEST(MfaTest, TokenForms) {
  struct Case {
    const char* token;
    std::string_view want;
  };
  const Case cases[] = {
      {" 287082\t\n", ""},          // white space around a valid code
      {"287 082", kParseError},     // inside it
      {"28708a", kParseError},
      {"28708", kParseError},
      {"2870820", kParseError},
      {"", kParseError},
      {"-28708", kParseError},
      {"94287082", kInvalidToken},  // the full 8-digit reference code parses but never matches
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(kSecret, c.token, 59), c.want) << '"' << c.token << '"';
  }
}

TEST(MfaTest, SecretsThatMatchNothing) {
  // An empty key would make codes computable by anyone.
  EXPECT_EQ(check("", "812658", 59), kInvalidToken);  // the code of an empty key at 59
  EXPECT_EQ(check("not base32!", "287082", 59), kInvalidToken);
}

TEST(MfaTest, ValidateTokenReadsTheClock) {
  // 1234567890 starts a step, so a second of drift during the test stays inside the window.
  const auto real = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  orvalis::utils::SetClockOffsetForTests(1234567890 - real);
  const auto ok = ValidateToken(kSecret, "005924");
  const auto wrong = ValidateToken(kSecret, "287082");
  orvalis::utils::SetClockOffsetForTests(0);
  EXPECT_TRUE(ok) << ok.error();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kInvalidToken);
}

TEST(MfaTest, EnrolmentSecretsAndActivation) {
  auto secret = orvalis::mfa::newRandomBase32String(20);
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_EQ(secret->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_NE(*secret, *orvalis::mfa::newRandomBase32String(20));
  // Authenticator apps read the address unescaped, a plus sign included.
  EXPECT_EQ(orvalis::mfa::ProvisioningAddress("a+b@example.org", "ABC"),
            "otpauth://totp/Orvalis:a+b@example.org?secret=ABC&issuer=Orvalis");
  auto bad = orvalis::mfa::Activate(kSecret, "12a456");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), orvalis::mfa::kActivateParseError);
  auto none = orvalis::mfa::Activate("", "123456");  // no enrolment yet
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kInvalidToken);
}

}  // namespace

namespace {

// The step a code belongs to, wherever in the window it was typed: what callers remember to
// accept each code once.
TEST(MfaTest, MatchedStepIsTheCodesOwnStep) {
  struct Case {
    std::int64_t at;
    std::int64_t want;
  };
  // "287082" is the code of step 1 (Unix time 30 to 59).
  for (const Case& c : {Case{0, 1}, Case{45, 1}, Case{89, 1}}) {
    auto step = orvalis::mfa::MatchedStepAt(kSecret, " 287082 ", c.at);
    ASSERT_TRUE(step) << c.at << ": " << step.error();
    EXPECT_EQ(*step, c.want) << c.at;
  }
  EXPECT_FALSE(orvalis::mfa::MatchedStepAt(kSecret, "287082", 90));
}

}  // namespace
