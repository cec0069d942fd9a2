// What a user can learn of others' items through the views of one folder or drive, over real
// HTTP: the files dashboard sizes only the user's own items, and a folder's activity shows only
// the children the requester may open.
#include <gtest/gtest.h>

#include <set>

#include "support/rights_suite.h"
#include "utils/clock.h"

namespace {

using namespace orvalis;
using orvalis::testing::HttpResponse;

class RightsVisibilityApiTest : public orvalis::testing::RightsSuite {
 public:
  std::int64_t storageSize(const Person& as) {
    const HttpResponse res = client_->Get("/api/statistics?app=files&time=year&id=" + as.id() +
                                              "&start=0&end=" +
                                              std::to_string(utils::Now() + 86400),
                                          as.auth);
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return -1;
    return boost::json::parse(res.body).at("storageSize").as_int64();
  }
};

// Ann and Bob keep files in the same drive, side by side and deeper down: each sees the bytes of
// his own items, wherever they lie, and nothing of the other's.
TEST_F(RightsVisibilityApiTest, TheFilesDashboardSizesOnlyTheUsersOwnItems) {
  const Person ann = person("Ann"), bob = person("Bob");
  env->AddItem(ann.user, env->root, "ann.bin", false, std::string(100, 'a'));
  env->AddItem(bob.user, env->root, "bob.bin", false, std::string(5000, 'b'));
  const File deep = env->AddItem(bob.user, env->AddItem(bob.user, env->root, "d", true), "e", true);
  env->AddItem(bob.user, deep, "deep.bin", false, std::string(700, 'c'));

  EXPECT_EQ(storageSize(ann), 100);
  EXPECT_EQ(storageSize(bob), 5700);
}

// Ann shares her folder with Bob and then takes one file of it back: the folder's activity, as
// Bob reads it, no longer tells him what happens to that file.
TEST_F(RightsVisibilityApiTest, AFoldersActivityListsOnlyChildrenTheRequesterMaySee) {
  const Person ann = person("Ann"), bob = person("Bob");
  const File folder = env->AddItem(ann.user, env->root, "Team", true);
  const File seen = env->AddItem(ann.user, folder, "seen.txt", false, "s");
  const File hidden = env->AddItem(ann.user, folder, "hidden.txt", false, "h");
  ASSERT_EQ(share(ann, folder.ID, {bob.id()}).status, 200);
  ASSERT_EQ(unshare(ann, hidden.ID, bob.id()).status, 200);
  ASSERT_EQ(rename(ann, seen.ID, "seen-2.txt").status, 200);
  ASSERT_EQ(rename(ann, hidden.ID, "layoffs.txt").status, 200);

  auto itemsIn = [&](const Person& as) {
    std::set<std::string> items;
    const HttpResponse res = client_->Get("/api/activity/file/" + folder.ID, as.auth);
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return items;
    const boost::json::value list = boost::json::parse(res.body);
    for (const auto& a : list.as_array()) {
      items.emplace(a.at("ItemID").as_string());
    }
    return items;
  };
  const std::set<std::string> forBob = itemsIn(bob);
  EXPECT_EQ(forBob.count(seen.ID), 1u);
  EXPECT_EQ(forBob.count(hidden.ID), 0u);
  const std::set<std::string> forAnn = itemsIn(ann);
  EXPECT_EQ(forAnn.count(hidden.ID), 1u) << "the owner sees all of it";
}

}  // namespace
