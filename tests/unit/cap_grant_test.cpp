// The cap on a derived right: flags of both, the earlier expiry with "none" later than any date,
// and the owner's or a drive root's ask passed through.
#include <gtest/gtest.h>

#include "app/app.h"

namespace {

using orvalis::CapGrant;
using orvalis::File;
using orvalis::ShareGrant;
using orvalis::User;

std::string text(const ShareGrant& g) {
  return g.Expiration + "|" + (g.AllowReShare ? "1" : "0") + (g.AllowEdit ? "1" : "0") +
         (g.AllowEditMeta ? "1" : "0");
}

TEST(CapGrantTest, TakesTheFlagsOfBothAndTheEarlierExpiry) {
  struct Case {
    ShareGrant asked, source;
    std::string want;
  };
  const Case cases[] = {
      {{"", true, true, true}, {"", true, true, true}, "|111"},
      {{"", true, true, true}, {"", false, true, false}, "|010"},
      {{"", false, false, false}, {"", true, true, true}, "|000"},
      {{"", true, false, false}, {"2030-01-05", true, false, false}, "2030-01-05|100"},
      {{"2030-02-01", true, false, false}, {"2030-01-05", true, false, false}, "2030-01-05|100"},
      {{"2030-01-02", true, false, false}, {"2030-01-05", true, false, false}, "2030-01-02|100"},
      {{"2030-01-02", true, false, false}, {"", true, false, false}, "2030-01-02|100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.asked) + " against " + text(c.source));
    EXPECT_EQ(text(CapGrant(c.asked, c.source)), c.want);
  }
}

TEST(CapGrantTest, TheOwnersAskPassesThroughAndARecipientsIsCapped) {
  User ann;
  ann.ID = "ann";
  User bob;
  bob.ID = "bob";
  File item;
  item.ID = "f";
  item.Owner = "ann";
  item.Parent = "root";
  item.Type = "text/plain";
  item.Expiration = "2030-01-05";  // Bob's right as the access rule returned it
  item.AllowReShare = true;
  const ShareGrant asked{"", true, true, false};
  EXPECT_EQ(text(CapGrant(asked, item, ann)), "|110");
  EXPECT_EQ(text(CapGrant(asked, item, bob)), "2030-01-05|100");
}

}  // namespace
