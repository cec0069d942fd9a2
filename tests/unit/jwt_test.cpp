// HMAC tokens: time claims of any JSON number are read without overflow.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/jwt.h"

using platform::crypto::SignHS256;
using platform::crypto::VerifyHmac;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;

}  // namespace

// Times far outside the range of whole seconds (as doubles) count as "never" and "long ago".
TEST(JwtTest, HugeTimeClaimsAreReadAsTheFarFutureOrPast) {
  struct Case {
    const char* claims;
    bool verifies;
  };
  for (const Case& c : {Case{R"({"exp":1e300})", true}, Case{R"({"exp":-1e300})", false},
                        Case{R"({"nbf":1e300})", false}, Case{R"({"nbf":-1e300})", true},
                        Case{R"({"iat":9.3e18,"exp":1e19})", false},
                        Case{R"({"exp":1700000100.5})", true}}) {
    const auto token = SignHS256(c.claims, "secret");
    ASSERT_TRUE(token) << c.claims;
    EXPECT_EQ(VerifyHmac(*token, "secret", kNow, 60).has_value(), c.verifies) << c.claims;
  }
}
