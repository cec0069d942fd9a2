// The shared API test environment builds a whole server: a signed-in user reaches the drive.
#include <gtest/gtest.h>

#include "support/api_env.h"

namespace {

using orvalis::testing::ApiEnv;

TEST(ApiEnvTest, ASignedInUserSeesTheDriveAndItsOwnItem) {
  auto env = ApiEnv::Start();
  ASSERT_NE(env, nullptr);
  const orvalis::User ann = env->AddUser("Ann");
  const orvalis::File doc = env->AddItem(ann, env->root, "a.txt", false, "abc");
  EXPECT_EQ(doc.Path, env->nodeDir + "/" + ann.Username + "/files");
  orvalis::testing::HttpClient client(env->Port());
  const auto res = client.Get("/api/files/load-files/" + env->root.ID, env->SignIn(ann));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(doc.ID), std::string::npos) << res.body;
}

}  // namespace
