// The session record's JSON form and its expiry test.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "domain/session.h"

using orvalis::SessionDetails;

namespace {

SessionDetails sample() {
  SessionDetails s;
  s.AccessToken = "6f1c2a4e-1d2b-4c3d-9e8f-0a1b2c3d4e5f";
  s.UserID = "u1";
  s.IP = "::1";
  s.DeviceID = "Linux";
  s.Authorized = true;
  s.Browser = "Firefox";
  s.CSRF = "c0ffee";
  s.Created = 1700000000;
  s.LastActivity = 1700000100;
  s.Expires = 1702592000;
  return s;
}

}  // namespace

TEST(SessionDetailsTest, JsonKeepsTheKeyOrderAndRoundTrips) {
  const auto s = sample();
  EXPECT_EQ(s.ToJsonText(),
            R"({"key":"6f1c2a4e-1d2b-4c3d-9e8f-0a1b2c3d4e5f","user_id":"u1","ip":"::1",)"
            R"("device_id":"Linux","authorized":true,"browser":"Firefox","csrf":"c0ffee",)"
            R"("created":1700000000,"last_activity":1700000100,"expires":1702592000})");
  auto back = SessionDetails::FromJsonText(s.ToJsonText());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->ToJsonText(), s.ToJsonText());
}

TEST(SessionDetailsTest, DecodeSkipsUnknownKeysAndNullsAndMatchesCase) {
  auto s = SessionDetails::FromJsonText(
      R"({"USER_ID":"u2","extra":[1,2],"ip":null,"Expires":5,"authorized":true})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->UserID, "u2");
  EXPECT_EQ(s->IP, "");
  EXPECT_EQ(s->Expires, 5);
  EXPECT_TRUE(s->Authorized);
}

TEST(SessionDetailsTest, WrongTypesAreErrorsButKeepWhatDecoded) {
  struct Case {
    std::string text;
    std::string userID;  // what the partial decode still holds
  };
  const Case cases[] = {
      {R"({"user_id":"u3","created":"yesterday"})", "u3"},
      {R"({"user_id":"u3","authorized":1})", "u3"},
      {R"({"user_id":"u3","expires":1.5})", "u3"},
      {R"({"user_id":7})", ""},
      {R"(["not","an","object"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SessionDetails s;
    EXPECT_FALSE(SessionDetails::Decode(boost::json::parse(c.text), s));
    EXPECT_EQ(s.UserID, c.userID);
  }
  EXPECT_FALSE(SessionDetails::FromJsonText("{not json"));
}

TEST(SessionDetailsTest, ExpiredOnlyWhenExpiresIsBeforeNow) {
  auto s = sample();
  EXPECT_FALSE(s.IsExpired(s.Expires - 1));
  EXPECT_FALSE(s.IsExpired(s.Expires));
  EXPECT_TRUE(s.IsExpired(s.Expires + 1));
}
